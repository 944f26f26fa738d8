// veltrane-desktop from outside: local tools, permissions, the coach window and Docker, on a
// scratch machine with fake tools and, for the trust probe, a real X server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <optional>

#include "common/process/process.hpp"
#include "tests/drivers/desktop_launcher.hpp"
#include "tests/drivers/driver_client.hpp"
#include "tests/fakes/http/fake_server.hpp"
#include "tests/fakes/macos/fake_machine.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using webview::driver::Answer;
using webview::driver::Client;
using webview::driver::Json;
using namespace std::chrono_literals;

// Starts the built desktop on a scratch machine and asks it, through the driver, about local
// tools, permissions and Docker. A test first places fake programs, apps and records on the
// machine, then calls launch(), which also connects the client that the helpers use. After that it
// invokes commands and compares their JSON as exact text, and looks at the files written, the fake
// programs' recorded calls, the window states and the events sent. Tests without a need for the
// console use this address, where nothing is expected to answer.
constexpr const char* kUnreachableConsole = "http://127.0.0.1:1";

// The order is fixed, so tests may index into the list: codex is entry 3. The comparison is by
// text, which makes key order and explicit nulls part of what is checked.
const char* const kEmptyList =
    R"([{"name":"zuviri","label":"Quorlin Computer Use","kind":"computer_use","installed":false,"connected":false,"app_path":null,"cli_path":null},)"
    R"({"name":"cursor","label":"Cursor","kind":"ide","installed":false,"connected":false,"app_path":null,"cli_path":null},)"
    R"({"name":"claude","label":"Claude Code","kind":"ide","installed":false,"connected":false,"app_path":null,"cli_path":null},)"
    R"({"name":"codex","label":"Codex","kind":"ide","installed":false,"connected":false,"app_path":null,"cli_path":null}])";

const char* const kCursorReady =
    R"({"tool":"cursor","accessibility":true,"automation":true,"ready":true,"pane":null,"kind":"ready","title":"Cursor is allowed","steps":[],"message":"This Mac can drive Cursor."})";
// Without the trust, automation is reported false as well, and the guide names Accessibility
// first.
const char* const kCursorAccessibility =
    R"({"tool":"cursor","accessibility":false,"automation":false,"ready":false,"pane":"accessibility","kind":"accessibility","title":"Turn on Quorlin in Accessibility","steps":["System Settings is open on Accessibility.","If Quorlin is already listed and the switch looks on, that row is often a previous DMG — this copy cannot use it.","Select Quorlin, click the minus button to remove it, then plus, and pick /Applications/Quorlin.app.","Turn the switch on, then come back here."],"message":"Quorlin needs Accessibility to open Cursor and press Send in that window."})";
// Comes from the coach command. macos_control_status for Cursor answers kCursorReady on the same
// machine, because it does not take the window manager into account.
const char* const kCursorAutomation =
    R"({"tool":"cursor","accessibility":true,"automation":false,"ready":false,"pane":"automation","kind":"automation","title":"Allow Quorlin to control Cursor","steps":["System Settings is open on Automation.","Find Quorlin. Turn on Cursor (and System Events if listed).","Come back and click Connect Cursor again."],"message":"System Settings is open on Automation. Allow Quorlin → Cursor."})";
// Both permission flags are true yet ready is false: what is missing is the engine, so there is no
// privacy pane to name.
const char* const kDockerStart =
    R"({"tool":"docker","accessibility":true,"automation":true,"ready":false,"pane":null,"kind":"docker","title":"Start Docker Desktop","steps":["Docker is not a Privacy toggle. It is its own app.","If macOS asks for your password, type it — that installs Docker’s helper.","Wait until the whale icon in the menu bar is steady, then come back."],"message":"Docker Desktop is installed but the engine is stopped. Start it — local sandboxes can use it."})";
const char* const kClaudeCli =
    R"({"tool":"claude","accessibility":true,"automation":true,"ready":true,"pane":null,"kind":"cli","title":"Claude Code uses its own CLI","steps":["Claude Code does not need Accessibility.","We start the tool you already signed into. No Settings toggle.","If macOS later asks to allow Terminal or Quorlin, click Allow."],"message":"Claude Code is a CLI. There is no Accessibility switch to flip."})";

class Workstation : public ::testing::Test {
 protected:
  // client_ points at the client inside desk_, so it is cleared before stop() ends the program.
  void TearDown() override {
    client_ = nullptr;
    desk_.stop();
  }

  // The program sees only the scratch machine: none of this process's environment.
  void launch(const std::string& console = kUnreachableConsole, const std::optional<std::string>& display = {}) {
    auto cmd = desk_.command();
    // Clearing comes first; done later it would wipe what the machine and the lines below set.
    cmd.clear_env();
    m_.apply(cmd);
    const fs::path run = m_.bin().file("run");
    // The runtime directory is created before the program is told to use it.
    fs::create_directories(run);
    cmd.set_env("XDG_RUNTIME_DIR", run.string())
        .set_env("XDG_CONFIG_HOME", m_.bin().file("config"))
        .set_env("VELTRANE_REPO_ROOT", m_.bin().root())
        .set_env("VELTRANE_DRIVER_SOCKET", m_.bin().file("driver.sock"))
        .set_env("VELTRANE_TEST_RUNTIME_BIN", std::string(VTR_BIN_DIR) + "/vtr-fake-role")
        .set_env("VELTRANE_TEST_BRIDGE_HEALTH_LIMIT_MS", "3000")
        .set_env("VELTRANE_TEST_CONSOLE_ORIGIN", console)
        .set_env("SHELL", "/nonexistent/shell");
    if (display) cmd.set_env("DISPLAY", *display);
    desk_.launch(std::move(cmd));
    // A launch that failed leaves client_ null instead of pointing it at a client that is not
    // connected.
    if (!HasFatalFailure()) client_ = &desk_.client();
  }

  // Most of these commands run fake tools, each a Python program, before they answer.
  Answer invoke(const std::string& command, Json args = Json::object()) {
    // The call is made as the setup window with no page address given. The 60 s allowance covers
    // commands that start several fake tools in turn.
    auto a = client_->invoke("setup", command, std::move(args), std::nullopt, 60s);
    EXPECT_TRUE(a) << a.error();
    // A driver failure is recorded above and an empty answer returned, so the test can go on
    // without reading a failed result.
    return a ? *a : Answer{};
  }

  // A window that cannot be looked up counts as not visible, so waiting for !visible() is also
  // satisfied by a missing window.
  bool visible(const std::string& label) {
    auto w = client_->window(label);
    return w && (*w)["visible"] == true;
  }

  std::vector<Json> events_named(const std::string& name) {
    std::vector<Json> out;
    auto all = client_->events();
    if (!all) return out;
    for (const auto& e : *all)
      if (e["event"] == name) out.push_back(e);
    return out;
  }

  // One delivery to each of the three windows, with these exact payload bytes.
  void expect_sent_to_every_window(const std::string& name, const std::string& payload) {
    auto sent = events_named(name);
    std::vector<std::string> windows;
    for (const auto& e : sent) {
      windows.push_back(e["window"]);
      EXPECT_EQ(e["payload_json"], payload);
    }
    // The order of delivery among the windows is not part of the check; a missing or doubled
    // delivery still is.
    std::sort(windows.begin(), windows.end());
    EXPECT_EQ(windows, (std::vector<std::string>{"coach", "main", "setup"}));
  }

  // Lets a test tell that a file was not replaced by a new one, which would have another inode.
  // Returns 0 when the file cannot be read.
  ino_t inode(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // Declared before desk_, so the scratch machine outlives the program that runs on it.
  vtr::fakes::FakeMachine m_;
  vtr::test::DesktopLauncher desk_{{.prefix = "vtr-workstation-e2e", .file_vault = false}};
  // Borrowed from desk_; null before launch() succeeds and again from TearDown on.
  Client* client_ = nullptr;
};

TEST_F(Workstation, AnEmptyMachineListsFourToolsAndNoDocker) {
  launch();
  Answer list = invoke("list_local_tools");
  ASSERT_TRUE(list.resolved) << list.error;
  EXPECT_EQ(list.value_json, kEmptyList);

  Answer docker = invoke("docker_status");
  ASSERT_TRUE(docker.resolved) << docker.error;
  EXPECT_EQ(docker.value_json,
            R"({"installed":false,"engine_running":false,"skipped":false,"app_path":null,"cli_path":null,)"
            R"("message":"Docker was not detected. It is optional for account access and can be installed later."})");

  // Without a display nothing may be driven; the privacy pane command still answers Cursor's status.
  Answer status = invoke("macos_control_status");
  EXPECT_EQ(status.value_json, kCursorAccessibility);
  // The pane asked for is automation, but the reply is the same Accessibility guide as above.
  Answer pane = invoke("open_macos_privacy_pane", {{"pane", "automation"}});
  EXPECT_EQ(pane.value_json, kCursorAccessibility);

  struct Refusal {
    std::string name, error;
  };
  // The name is trimmed and lowercased before lookup: "Foo" is reported as foo, and " zuviri" is
  // recognised despite its space. Known tools that are absent get their own wording.
  for (const auto& r : std::vector<Refusal>{
           {"Foo", "Unknown tool foo"},
           {" zuviri", "Quorlin Computer Use is not installed yet."},
           {"claude", "Claude Code is not on this Mac. Install the app, then click Connect."},
           {"cursor", "Cursor is not on this Mac. Install the app, then click Connect."},
       }) {
    Answer a = invoke("connect_local_tool", {{"name", r.name}});
    EXPECT_FALSE(a.resolved) << r.name;
    EXPECT_EQ(a.error, r.error) << r.name;
  }
  // A refused connection must not create the record.
  EXPECT_FALSE(fs::exists(m_.data() / "connected_tools.json"));

  Answer seen = invoke("mark_mac_setup_seen");
  ASSERT_TRUE(seen.resolved) << seen.error;
  EXPECT_EQ(seen.value_json, "null");
  // One command writes both markers, though its own answer is null.
  for (const char* marker : {"mac_setup_seen.json", "docker_setup_seen.json"})
    EXPECT_EQ(vtr::test::read_file(m_.data() / marker), "{\"seen\":true}\n") << marker;
}

TEST_F(Workstation, ConnectingCursorRecordsItOnceAndLaunchesItsEntry) {
  vtr::fakes::XServer x;
  // The server's display name goes into the launch below; without one, the trust probe would have
  // nothing to reach.
  ASSERT_FALSE(x.display().empty());
  const fs::path entry = m_.add_app("Cursor");
  m_.bin().add("gio");
  // This fake stands in for a window manager that can be reached, which the connection needs to
  // count as automated. The failing variant is in the trust test further down.
  m_.bin().add("wmctrl");
  const std::string codex = m_.bin().add("codex");
  launch(kUnreachableConsole, x.display());

  // Spaces and capitals are dropped here too, and the record below holds the plain name cursor.
  Answer first = invoke("connect_local_tool", {{"name", "  Cursor "}});
  ASSERT_TRUE(first.resolved) << first.error;
  EXPECT_EQ(first.value["connected"], true);
  EXPECT_EQ(first.value["app_path"], entry.string());
  const fs::path file = m_.data() / "connected_tools.json";
  EXPECT_EQ(vtr::test::read_file(file), "{\n  \"tools\": [\n    \"cursor\"\n  ]\n}");
  auto gio = m_.bin().calls("gio");
  ASSERT_EQ(gio.size(), 1u);
  EXPECT_EQ(gio[0]["argv"], Json::array({m_.bin().dir() + "/gio", "launch", entry.string()}));
  // Cursor and System Events each get their probe.
  EXPECT_EQ(m_.bin().calls("wmctrl").size(), 2u);

  // Connecting again opens the tool again and leaves the record as it was.
  const ino_t before = inode(file);
  Answer again = invoke("connect_local_tool", {{"name", "cursor"}});
  ASSERT_TRUE(again.resolved) << again.error;
  EXPECT_EQ(inode(file), before);
  EXPECT_EQ(m_.bin().calls("gio").size(), 2u);

  // Codex has no desktop entry: nothing is launched for it, and it goes after Cursor.
  Answer cx = invoke("connect_local_tool", {{"name", "CODEX"}});
  ASSERT_TRUE(cx.resolved) << cx.error;
  EXPECT_EQ(cx.value["cli_path"], codex);
  EXPECT_EQ(cx.value["app_path"], nullptr);
  EXPECT_EQ(m_.bin().calls("gio").size(), 2u);
  EXPECT_EQ(vtr::test::read_file(file), "{\n  \"tools\": [\n    \"cursor\",\n    \"codex\"\n  ]\n}");
}

TEST_F(Workstation, ADamagedConnectionRecordReadsAsNothingConnected) {
  m_.bin().add("codex");
  // The program has not run yet, so its data directory must be made by hand.
  fs::create_directories(m_.data());
  // Either of the two "tools" members would name codex by itself, so a reader that settled for the
  // first or the last would show it as connected. The test expects false: a repeated key spoils
  // the whole record. Whether codex is installed does not depend on this file.
  vtr::test::write_file(m_.data() / "connected_tools.json", R"({"tools":["codex"],"tools":["codex"]})");
  launch();
  Answer list = invoke("list_local_tools");
  ASSERT_TRUE(list.resolved) << list.error;
  EXPECT_EQ(list.value[3]["name"], "codex");
  EXPECT_EQ(list.value[3]["installed"], true);
  EXPECT_EQ(list.value[3]["connected"], false);
}

TEST_F(Workstation, AnXServerWithXtestTrustsUsAndTheWindowManagerDecidesAutomation) {
  vtr::fakes::XServer x;
  ASSERT_FALSE(x.display().empty());
  // The tool exists but exits with 1, which the coach takes as a window manager out of reach.
  m_.bin().add("wmctrl", {{"exit_code", 1}});
  launch(kUnreachableConsole, x.display());
  EXPECT_EQ(invoke("macos_control_status", {{"tool", "cursor"}}).value_json, kCursorReady);

  // Trusted, but the window manager cannot be reached: the Automation guide, in the coach.
  Answer coach = invoke("show_permission_coach");
  ASSERT_TRUE(coach.resolved) << coach.error;
  EXPECT_EQ(coach.value_json, kCursorAutomation);
  // The command may answer before the window is on screen, so visibility is polled.
  EXPECT_TRUE(vtr::test::wait_until([&] { return visible("coach"); }, 20s));
  expect_sent_to_every_window("permission-coach", kCursorAutomation);
  // What the coach's ticks ask depends on the trust alone.
  EXPECT_EQ(invoke("macos_control_status").value_json, kCursorReady);
}

TEST_F(Workstation, AnXServerWithoutXtestIsNotTrusted) {
  // The -extension option switches the named extension off. The display itself still works, so the
  // missing XTEST is what costs the trust.
  vtr::fakes::XServer x({"-extension", "XTEST"});
  ASSERT_FALSE(x.display().empty());
  launch(kUnreachableConsole, x.display());
  EXPECT_EQ(invoke("macos_control_status", {{"tool", "cursor"}}).value_json, kCursorAccessibility);
}

TEST_F(Workstation, TheCoachGuidesDockerUntilItsWindowIsClosed) {
  // Docker is present here as an install directory and as a command; the command exits with 1,
  // which reads as a stopped engine.
  fs::create_directories(m_.place("/opt/docker-desktop"));
  m_.bin().add("docker", {{"exit_code", 1}});
  launch();

  Answer coach = invoke("show_permission_coach", {{"tool", "docker"}});
  ASSERT_TRUE(coach.resolved) << coach.error;
  EXPECT_EQ(coach.value_json, kDockerStart);
  // Checked before the next coach command, while the recorded events stem from one show.
  expect_sent_to_every_window("permission-coach", kDockerStart);
  EXPECT_TRUE(vtr::test::wait_until([&] { return visible("coach"); }, 20s));
  // The engine is probed with docker info, and its exit status decides between running and
  // stopped.
  EXPECT_EQ(m_.bin().calls("docker")[0]["argv"][1], "info");

  // A command-line tool needs nothing: the coach hides.
  Answer claude = invoke("show_permission_coach", {{"tool", " Claude "}});
  EXPECT_EQ(claude.value_json, kClaudeCli);
  EXPECT_TRUE(vtr::test::wait_until([&] { return !visible("coach"); }, 20s));

  // The user's word: logged only for a status that was not ready.
  const fs::path log = m_.data_home() / "Quorlin" / "ax_user_confirmed.json";
  Answer ready = invoke("confirm_macos_permission", {{"tool", "claude"}});
  EXPECT_EQ(ready.value_json, kClaudeCli);
  EXPECT_FALSE(fs::exists(log));
  // The engine is still stopped. The answer turns ready on the user's word alone, gets the title
  // Saved, and keeps the steps of the guide it confirms.
  Answer saved = invoke("confirm_macos_permission", {{"tool", "docker"}});
  ASSERT_TRUE(saved.resolved) << saved.error;
  EXPECT_EQ(saved.value["ready"], true);
  EXPECT_EQ(saved.value["kind"], "ready");
  EXPECT_EQ(saved.value["title"], "Saved");
  EXPECT_EQ(saved.value["steps"], Json::parse(kDockerStart)["steps"]);
  std::string line = vtr::test::read_file(log);
  // The log holds one JSON object per line, tool first, ended by a newline.
  EXPECT_EQ(line.rfind("{\"tool\":\"docker\",\"at\":", 0), 0u) << line;
  EXPECT_EQ(line.back(), '\n');
  // The time is the real clock's, so just a lower bound can be checked; a count of seconds since
  // boot would fall far below it.
  EXPECT_GT(Json::parse(line)["at"].get<std::int64_t>(), 1'700'000'000);

  // Closing removes the window for good, unlike hiding it. A guide that needs the window is then
  // refused, while Claude, which needs no guide, still gets its answer.
  auto closed = client_->close("coach");
  ASSERT_TRUE(closed && *closed);
  Answer gone = invoke("show_permission_coach", {{"tool", "docker"}});
  EXPECT_FALSE(gone.resolved);
  EXPECT_EQ(gone.error, "Coach window is missing from this build.");
  EXPECT_EQ(invoke("show_permission_coach", {{"tool", "claude"}}).value_json, kClaudeCli);
}

TEST_F(Workstation, DockerStatusBoundsTheEngineProbe) {
  // The fake takes 30 s to answer, far longer than the probe may wait.
  m_.bin().add("docker", {{"delay", 30}});
  launch();
  auto started = std::chrono::steady_clock::now();
  Answer hung = invoke("docker_status");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(hung.resolved) << hung.error;
  EXPECT_EQ(hung.value["installed"], true);
  EXPECT_EQ(hung.value["engine_running"], false);
  EXPECT_EQ(hung.value["message"], "Docker Desktop is installed, but its engine is stopped.");
  // Bounds the wait from both sides: the engine gets about two seconds to answer, with 100 ms of
  // slack in the check, and the hung process is not waited out.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 15s) << "it waited for the hung engine";  // the fake hangs for 30 s
  auto calls = m_.bin().calls("docker");
  // One call means that the probe was not repeated, and its process must be gone, not left running
  // behind the answer.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(vtr::fakes::process_running(calls[0]["pid"].get<pid_t>()));
  EXPECT_FALSE(fs::exists(m_.data() / "docker_setup_seen.json"));

  // An empty state removes the delay, so the same program, without a restart, now finds the engine
  // answering.
  m_.bin().set_state("docker", Json::object());
  Answer up = invoke("docker_status");
  EXPECT_EQ(up.value_json, R"({"installed":true,"engine_running":true,"skipped":true,"app_path":null,"cli_path":")" +
                               m_.bin().dir() + R"(/docker","message":"Docker is installed and its engine is running."})");
  // The marker was absent while the engine hung; finding it running writes the marker, and skipped
  // turns true in the same answer.
  EXPECT_EQ(vtr::test::read_file(m_.data() / "docker_setup_seen.json"), "{\"seen\":true}\n");
}

TEST_F(Workstation, AConnectedHandOverOpensSetupOnAFreshMachine) {
  vtr::fakes::FakeHttpServer console;
  // Unlike in the other tests, the console answers here, so the start-up can complete its
  // connection. Nothing has called mark_mac_setup_seen on this machine, and the setup window is
  // expected to appear without a command from the test.
  console.on("GET", "/", vtr::fakes::text_reply(200, "<html><body>console</body></html>", "text/html"));
  launch(console.origin());
  EXPECT_TRUE(vtr::test::wait_until([&] { return visible("setup"); }, 30s));
}

}  // namespace
