// The Linux counterparts of the macOS facilities, against a scratch machine.
#include <gtest/gtest.h>

#include <functional>

#include "platform/macos/cursor.hpp"
#include "platform/macos/macos.hpp"
#include "tests/fakes/macos/fake_machine.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;

TEST(FindApp, SystemEntriesComeFirstAndOnlyTheDesktopEntryNameCounts) {
  vtr::fakes::FakeMachine m;
  m.apply_here();
  const fs::path system = m.system_share() / "applications";
  const fs::path user = m.data_home() / "applications";
  // "Codex" stands only in a foreign group, and the desktop entry itself is named "Codex CLI". A
  // search that ignored groups, or matched the start of a name, would wrongly find it.
  vtr::test::write_file(system / "a-other.desktop", "[Other Group]\nName=Codex\n[Desktop Entry]\nName=Codex CLI\n");
  fs::create_directories(system / "nested");
  // Covers three things at once: entries in subfolders are found, comment lines are skipped, and
  // spaces around the equals sign are not part of the name.
  vtr::test::write_file(system / "nested" / "claude.desktop", "# comment\n[Desktop Entry]\nName = Claude\n");
  vtr::test::write_file(system / "notes.txt", "[Desktop Entry]\nName=Notes\n");
  // The user's entry is made first, so the system entry can't win merely by being the older file.
  const fs::path user_cursor = m.add_app("Cursor", true);
  const fs::path system_cursor = m.add_app("Cursor");

  struct Case {
    const char* name;
    std::optional<fs::path> found;
  };
  for (const auto& c : std::vector<Case>{{"Cursor", system_cursor},
                                         {"Claude", system / "nested" / "claude.desktop"},
                                         {"Codex", std::nullopt},
                                         {"Notes", std::nullopt},
                                         {"cursor", std::nullopt}})
    EXPECT_EQ(vtr::macos::find_app(c.name), c.found) << c.name;

  // Once the system entry is gone the same name resolves to the user's copy, so that one was
  // hidden by the order of search and not ignored.
  fs::remove(system_cursor);
  EXPECT_EQ(vtr::macos::find_app("Cursor"), user_cursor);
}

TEST(OpenApp, LaunchesTheEntryThroughGioAndNothingWithoutOne) {
  vtr::fakes::FakeMachine m;
  m.apply_here();
  // A non-zero exit code shows that open_app hands back the tool's status as its value: 3 is still
  // a successful result, and an error is kept for an app that isn't found.
  m.bin().add("gio", {{"exit_code", 3}});
  const fs::path entry = m.add_app("Cursor");

  auto by_path = vtr::macos::open_app(entry.string());
  ASSERT_TRUE(by_path) << by_path.error();
  EXPECT_EQ(*by_path, 3);
  ASSERT_TRUE(vtr::macos::open_app("Cursor"));
  EXPECT_FALSE(vtr::macos::open_app("Codex"));
  EXPECT_FALSE(vtr::macos::open_app((m.home() / "missing.desktop").string()));
  auto calls = m.bin().calls("gio");
  // Four calls were made but only two launches recorded, so the unknown name and the missing file
  // were turned down before gio was started.
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) EXPECT_EQ(call["argv"], nlohmann::json::array({m.bin().dir() + "/gio", "launch", entry.string()}));
}

TEST(BoundedTools, AToolThatHangsIsKilledAndCountsAsRefused) {
  vtr::fakes::FakeMachine m;
  m.apply_here();
  struct Case {
    nlohmann::json state;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{{nlohmann::json::object(), true}, {{{"exit_code", 1}}, false}}) {
    m.bin().add("wmctrl", c.state);
    EXPECT_EQ(vtr::macos::automation_allowed("Cursor"), c.allowed) << c.state.dump();
  }
  // The tool would sleep for 30 s, so returning in under 8 s is only possible if the wait is cut
  // off.
  m.bin().add("wmctrl", {{"delay", 30}});
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(vtr::macos::automation_allowed("Cursor"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  auto calls = m.bin().calls("wmctrl");
  // Giving up on the wait is not enough: the process itself must be gone, or each hung check would
  // leave one behind.
  EXPECT_FALSE(vtr::fakes::process_running(calls.back()["pid"].get<pid_t>()));
  EXPECT_EQ(calls.back()["argv"][1], "-l");
}

// Error or success of an operation with any answer.
template <class T>
vtr::Status outcome(const vtr::Result<T>& r) {
  // Only the error text is carried over and the value is dropped, which lets operations with
  // different answer types share one function signature in a table.
  if (!r) return vtr::err(r.error());
  return {};
}

TEST(MissingTools, EachOperationNamesTheToolThatIsNotInstalled) {
  vtr::fakes::FakeMachine m;
  m.apply_here();
  // wmctrl works here and lists a "repo" window, so the xdotool case gets past finding and raising
  // the window and fails at the key press.
  m.bin().add("wmctrl", {{"stdout", "0x02000002  0 cursor.Cursor  host repo \u2014 Cursor\n"}});
  const fs::path entry = m.add_app("Cursor");
  const fs::path folder = m.home() / "repo";
  const fs::path installer = m.add_file(m.data() / "installers" / "docker-desktop.deb");
  struct Case {
    const char* tool;
    std::function<vtr::Status()> run;
  };
  const std::vector<Case> cases = {
      {"wmctrl", [] { return outcome(vtr::macos::cursor_window_names()); }},
      {"xdotool", [] { return vtr::macos::submit_in_front_cursor_window("repo"); }},
      {"gio", [&] { return outcome(vtr::macos::open_cursor_app(entry, folder)); }},
      {"gio", [&] { return outcome(vtr::macos::open_app_on("Cursor", folder.string())); }},
      {"xdg-open", [] { return outcome(vtr::macos::open_url("cursor://anysphere.cursor-deeplink/prompt?text=a")); }},
      {"systemctl", [&] { return outcome(vtr::macos::start_docker_app(vtr::macos::docker_install_target())); }},
      {"pkexec", [&] { return outcome(vtr::macos::install_docker_app(installer)); }},
  };
  // The tool table is shared by the whole process. Each override is removed right after its call
  // and before the assertions, so a failing case can't leave a broken path for later tests.
  auto& tools = vtr::process::ToolPaths::global();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // The path leads to a file that doesn't exist, so starting the tool fails with error 2
    // (ENOENT), the number the expected message ends in.
    tools.set(c.tool, (m.home() / "uninstalled" / c.tool).string());
    auto r = c.run();
    tools.remove(c.tool);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string(c.tool) + " is not installed: No such file or directory (os error 2)");
  }
  // These two answer with a plain yes or no and have no room for a message, so a missing tool
  // comes out as false.
  tools.set("wmctrl", (m.home() / "uninstalled" / "wmctrl").string());
  EXPECT_FALSE(vtr::macos::automation_allowed("Cursor"));
  EXPECT_FALSE(vtr::macos::raise_cursor_window("repo"));
  tools.remove("wmctrl");
}

TEST(CursorSend, PressesTheKeyInTheRaisedWindowAndTellsWhenItCannot) {
  vtr::fakes::FakeMachine m;
  m.apply_here();
  m.bin().add("wmctrl");
  m.bin().add("xdotool");
  // The title says "shop" while the test asks for "Shop", so the match must ignore case. The first
  // column is the window id that the raise has to use.
  const std::string list = "0x02000002  0 cursor.Cursor  host shop \u2014 Cursor\n";
  const nlohmann::json listed = {{"stdout", list}}, ok = nlohmann::json::object();
  struct Case {
    const char* name;
    nlohmann::json wmctrl, xdotool;
    // Empty means the call succeeds, which includes the cases where no window matches or rises:
    // those press nothing and still report no error.
    std::string error;
    bool pressed;
  };
  const std::vector<Case> cases = {
      {"raised and pressed", listed, ok, "", true},
      {"the key press fails", listed, {{"exit_code", 1}}, "xdotool: exit status 1", true},
      {"the window does not rise",
       {{"stdout", list}, {"match", nlohmann::json::array({{{"args", {"-i", "-a"}}, {"exit_code", 1}}})}}, ok, "", false},
      {"no window of that name", {{"stdout", "0x02000002  0 cursor.Cursor  host other \u2014 Cursor\n"}}, ok, "", false},
      {"the window list fails", {{"exit_code", 1}}, ok, "wmctrl: exit status 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.bin().set_state("wmctrl", c.wmctrl);
    m.bin().set_state("xdotool", c.xdotool);
    // The call log keeps growing from case to case, so only the difference tells whether this case
    // pressed the key.
    const auto before = m.bin().calls("xdotool").size();
    auto sent = vtr::macos::submit_in_front_cursor_window("Shop");
    EXPECT_EQ(sent.ok() ? "" : sent.error(), c.error);
    auto presses = m.bin().calls("xdotool");
    ASSERT_EQ(presses.size(), before + (c.pressed ? 1 : 0));
    if (c.pressed) {
      EXPECT_EQ(presses.back()["argv"],
                nlohmann::json::array({m.bin().dir() + "/xdotool", "key", "--clearmodifiers", "ctrl+Return"}));
    }
  }
  auto wmctrl = m.bin().calls("wmctrl");
  ASSERT_GE(wmctrl.size(), 2u);
  // Index 1 belongs to the first case: call 0 lists the windows and call 1 raises the match, by id
  // (-i) and not by title.
  EXPECT_EQ(wmctrl[1]["argv"], nlohmann::json::array({m.bin().dir() + "/wmctrl", "-i", "-a", "0x02000002"}));
}

}  // namespace
