// The shell's own commands of the real desktop: showing paths in the file manager (a fake
// FileManager1 on a session bus of the test's own, a fake xdg-open), launch at login, closing
// the setup window and the version.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/drivers/desktop_launcher.hpp"
#include "tests/fakes/tools/fake_tools.hpp"

namespace {

namespace fs = std::filesystem;
using vtr::test::DesktopLauncher;
using webview::driver::Json;
using namespace std::chrono_literals;

// Reads a log with one JSON value per line. Empty lines are skipped because Json::parse throws on
// empty text.
std::vector<Json> json_lines(const fs::path& file) {
  std::vector<Json> out;
  std::istringstream in(vtr::test::read_file(file));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

class ShellCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_.add("xdg-open");
    const fs::path socket = desk_.dir() / "bus";
    bus_address_ = "unix:path=" + socket.string();
    // The address is fixed beforehand as a socket in the test's own folder, so it can be handed to
    // the other processes. With --nofork the daemon stays the spawned child, and the signal in
    // TearDown reaches it.
    vtr::process::Command bus("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=" + bus_address_});
    bus.set_stdout(vtr::process::Stdio::null).set_stderr(vtr::process::Stdio::null);
    auto child = vtr::process::spawn(bus);
    ASSERT_TRUE(child) << child.error();
    bus_ = std::move(*child);
    // The socket file appears once the daemon has bound it; a client started earlier would find no
    // bus.
    ASSERT_TRUE(vtr::test::wait_until([&] { return fs::exists(socket); }, 30s));
  }
  void TearDown() override {
    // The desktop stops first, while the bus it was given still runs; the file manager follows and
    // the bus goes last. The pid check skips the file manager in tests that did not start it, and
    // wait() collects the ended process.
    desk_.stop();
    for (auto* child : {&file_manager_, &bus_})
      if (child->pid() > 0) {
        (void)child->signal(SIGTERM);
        (void)child->wait();
      }
  }

  void start_file_manager() {
    // The fake gets two paths: the log that the reveal test reads, and a file whose appearance
    // says that it is ready. A test that needs it calls this before launch(), so that the desktop
    // finds it on the bus.
    vtr::process::Command fm(std::string(VTR_BIN_DIR) + "/vtr-fake-file-manager",
                             {fm_log().string(), (desk_.dir() / "fm.ready").string()});
    fm.set_env("DBUS_SESSION_BUS_ADDRESS", bus_address_);
    auto child = vtr::process::spawn(fm);
    ASSERT_TRUE(child) << child.error();
    file_manager_ = std::move(*child);
    ASSERT_TRUE(vtr::test::wait_until([&] { return fs::exists(desk_.dir() / "fm.ready"); }, 30s));
  }

  void launch() {
    desk_.launch([&](vtr::process::Command& c) {
      c.set_env("VTR_TOOL_DIR", bin_.dir()).set_env("DBUS_SESSION_BUS_ADDRESS", bus_address_);
    });
  }

  fs::path fm_log() const { return desk_.dir() / "fm.log"; }
  // Returns the openings since the desktop started, not just the new ones, so a caller with
  // several steps keeps its own offset. A failed request is recorded as a test failure and gives
  // an empty list, which lets the test go on.
  Json openings() {
    auto o = desk_.client().openings();
    EXPECT_TRUE(o) << o.error();
    return o ? *o : Json::array();
  }

  vtr::fakes::FakeBin bin_;
  DesktopLauncher desk_{{.prefix = "vtr-desktop-e2e"}};
  std::string bus_address_;
  vtr::process::Child bus_, file_manager_;
};

TEST_F(ShellCommands, RevealShowsFilesSelectedAndOpensFolders) {
  const fs::path folder = desk_.dir() / "shown";
  const fs::path file = folder / "a b.txt";
  fs::create_directories(folder);
  vtr::test::write_file(file, "never opened");
  // The link lies outside the folder and has another name, so showing the link itself instead of
  // its target would give a different address.
  fs::create_symlink(file, desk_.dir() / "link");
  start_file_manager();
  launch();

  struct Case {
    std::string what, path;
    std::string error;           // empty: answers null
    std::vector<std::string> shown;  // ShowItems addresses
    std::vector<std::string> opened;
  };
  // The address is put together by hand: the space in the file name has to arrive as %20.
  const std::string file_uri = "file://" + folder.string() + "/a%20b.txt";
  const Case cases[] = {
      {"missing", "/nope", "path does not exist: /nope", {}, {}},
      {"file", file.string(), "", {file_uri}, {}},
      {"through a link and a dot", (desk_.dir() / "." / "link").string(), "", {file_uri}, {}},
      {"folder", folder.string() + "/", "", {}, {folder.string()}},
  };
  // Both logs keep growing, so these offsets separate one case from the next. After the plain file
  // one call is logged, and the link case reads from index 1. The order of the cases does not
  // matter for this, but both offsets must move on in each round.
  std::size_t logged = 0, opened_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = desk_.invoke("main", "reveal_in_file_manager", {{"path", c.path}});
    if (c.error.empty()) {
      EXPECT_TRUE(a.resolved) << a.error;
      EXPECT_TRUE(a.value.is_null());
    } else {
      EXPECT_EQ(a.error, c.error);
    }
    auto calls = json_lines(fm_log());
    std::vector<std::string> shown;
    for (std::size_t i = logged; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i]["method"], "ShowItems");
      for (const auto& u : calls[i]["uris"]) shown.push_back(u);
    }
    logged = calls.size();
    EXPECT_EQ(shown, c.shown);
    std::vector<std::string> opened;
    Json all = openings();
    for (std::size_t i = opened_before; i < all.size(); ++i) opened.push_back(all[i]["target"]);
    opened_before = all.size();
    EXPECT_EQ(opened, c.opened);
  }
  // Only the folder reached the opener, which logs a moment after it was started.
  ASSERT_TRUE(vtr::test::wait_until([&] { return !bin_.calls("xdg-open").empty(); }, 30s));
  auto opener_calls = bin_.calls("xdg-open");
  ASSERT_EQ(opener_calls.size(), 1u);
  // The folder was passed with a slash at its end and has to reach the opener without it. argv[0]
  // is the program, so the path is at index 1.
  EXPECT_EQ(opener_calls[0]["argv"][1], folder.string());
}

TEST_F(ShellCommands, WithoutAFileManagerTheFileFolderOpens) {
  const fs::path file = desk_.dir() / "shown" / "report.pdf";
  fs::create_directories(file.parent_path());
  vtr::test::write_file(file, "%PDF");
  // No file manager was started on the bus, so there is nobody to select the file. The desktop
  // falls back to opening the folder that holds it.
  launch();
  auto a = desk_.invoke("main", "reveal_in_file_manager", {{"path", file.string()}});
  EXPECT_TRUE(a.resolved) << a.error;
  auto o = openings();
  ASSERT_EQ(o.size(), 1u) << o.dump();
  EXPECT_EQ(o[0]["target"], (desk_.dir() / "shown").string());

  // The tray's entry opens the data folder.
  ASSERT_TRUE(desk_.client().request({{"op", "tray_click"}, {"item", "reveal"}}));
  o = openings();
  ASSERT_EQ(o.size(), 2u) << o.dump();
  EXPECT_EQ(o[1]["target"], desk_.data().string());
  // The opener's log is written by a separate process and may lag behind the openings, hence the
  // wait for both calls.
  EXPECT_TRUE(vtr::test::wait_until([&] { return bin_.calls("xdg-open").size() == 2; }, 30s));
}

TEST_F(ShellCommands, LaunchAtLoginIsAnAutostartEntry) {
  launch();
  const fs::path entry = desk_.dir() / "config" / "autostart" / "Quorlin.desktop";
  EXPECT_EQ(desk_.invoke("main", "autostart_enabled").value, false);
  // Switched on from the setup window and read back from main: the setting is shared by the
  // windows.
  auto on = desk_.invoke("setup", "set_autostart", {{"enabled", true}}, "veltrane://localhost/setup.html");
  EXPECT_TRUE(on.resolved && on.value.is_null()) << on.error;
  EXPECT_EQ(desk_.invoke("main", "autostart_enabled").value, true);
  std::string text = vtr::test::read_file(entry);
  // The line breaks at both ends make this match a whole line, so an Exec with further arguments
  // would fail.
  EXPECT_NE(text.find("\nExec=" + std::string(VTR_BIN_DIR) + "/veltrane-desktop\n"), std::string::npos) << text;

  auto off = desk_.invoke("main", "set_autostart", {{"enabled", false}});
  EXPECT_TRUE(off.resolved) << off.error;
  EXPECT_EQ(desk_.invoke("main", "autostart_enabled").value, false);
  EXPECT_FALSE(fs::exists(entry));

  // A file where the folder belongs: the facility's own text.
  fs::remove_all(desk_.dir() / "config" / "autostart");
  vtr::test::write_file(desk_.dir() / "config" / "autostart", "not a folder");
  auto refused = desk_.invoke("main", "set_autostart", {{"enabled", true}});
  EXPECT_FALSE(refused.resolved);
  // rfind with position 0 is a prefix test. What follows the colon is the system's reason, which
  // is left out of the comparison and printed if the prefix differs.
  EXPECT_EQ(refused.error.rfind("cannot create " + (desk_.dir() / "config" / "autostart").string() + ": ", 0), 0u)
      << refused.error;
}

TEST_F(ShellCommands, ClosingTheSetupWindowAndTheVersion) {
  launch();
  const std::string setup_page = "veltrane://localhost/setup.html";
  // Gives the visibility the window ends up with, not whether the wait was met, so a hidden window
  // is checked with EXPECT_FALSE(visible(false)).
  auto visible = [&](bool want) {
    auto w = desk_.client().window_when("setup", "visible", want, 30s);
    return w && (*w)["visible"] == true;
  };
  // The marker cannot be written: the window stays.
  fs::create_directories(desk_.data() / "mac_setup_seen.json");
  ASSERT_TRUE(desk_.invoke("main", "open_setup_window").resolved);
  // A folder now has the marker's name, so the file cannot be written. The command must report
  // that and leave the window open instead of hiding it with nothing saved.
  EXPECT_EQ(desk_.invoke("setup", "close_setup_window", Json::object(), setup_page).error,
            "mac_setup_preferences_not_saved");
  EXPECT_TRUE(visible(true));

  // fs::remove takes away an empty folder but not a filled one, and it has to go before the marker
  // can be written as a file.
  fs::remove(desk_.data() / "mac_setup_seen.json");
  auto closed = desk_.invoke("setup", "close_setup_window", Json::object(), setup_page);
  EXPECT_TRUE(closed.resolved && closed.value.is_null()) << closed.error;
  EXPECT_FALSE(visible(false));
  EXPECT_EQ(vtr::test::read_file(desk_.data() / "mac_setup_seen.json"), "{\"seen\":true}\n");

  for (const auto& [window, page] : {std::pair<std::string, std::string>{"main", "veltrane://localhost/index.html"},
                                     {"updates", "veltrane://localhost/update.html"}}) {
    auto v = desk_.invoke(window, "app_version", Json::object(), page);
    // value_json is the raw answer, so the quotes belong to it. The number is written out here and
    // has to follow the version that the desktop reports.
    EXPECT_EQ(v.value_json, "\"0.1.47\"") << window << ": " << v.error;
  }
}

}  // namespace
