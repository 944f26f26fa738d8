// veltrane-desktop from outside: start-up, access list, windows, tray, lifecycle.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "common/process/process.hpp"
#include "tests/drivers/desktop_launcher.hpp"
#include "tests/drivers/driver_client.hpp"
#include "tests/fakes/dbus/notification_server.hpp"
#include "tests/fakes/roles/fake_roles.hpp"

namespace {

namespace fs = std::filesystem;
using webview::driver::Client;
using webview::driver::Json;
using namespace std::chrono_literals;

constexpr const char* kOwnIndex = "veltrane://localhost/index.html";
// The `console_url` check compares the desktop's answer with this text, so it has to match the
// origin that the launcher hands over.
constexpr const char* kConsole = "http://127.0.0.1:1";
// `.invalid` is a reserved top-level domain that never resolves, so a request to this gateway
// cannot reach a real host.
constexpr const char* kGateway = "https://gateway.spine-test.invalid";

// A file that is missing or cannot be opened reads as an empty string. `alive` and `trace` lean on
// that: a vanished process and a trace not yet written both come out as "nothing".
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Limits are generous: a loaded two-core machine under the sanitizers is slow, and the wait ends
// as soon as the state holds.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  // Measured on the steady clock, so a change of the system time can neither cut the wait short
  // nor stretch it.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline: a state reached during the final sleep still counts, and a
  // limit of zero still evaluates `done` once.
  return done();
}

// Running and not a zombie.
bool alive(int pid) {
  // Signal 0 delivers nothing and checks only that the process exists and may be signalled. Zero
  // and negative pids are turned away first because `kill` would take them as process groups; this
  // also makes "no pid found" read as not alive.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself contain `)`, so the last one is searched
  // for. In `12 (a) b) S 1` that is the one after `b`, and the state letter `S` sits two
  // characters further on. An empty read finds no `)` and gives false.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Fixture for the cases below: it holds one scratch folder, the desktop launched in it and the
// driver connection to that desktop. `SetUp` prepares the folder but launches nothing; each case
// calls `launch` itself, so it can first plant files or change the environment.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override { open_scratch(); }
  void TearDown() override { close_scratch(); }

  // A desktop of its own, with a fresh scratch folder, for each launch of a case that launches
  // several times.
  void open_scratch() {
    // Rebuilding the launcher gives new paths, so the three copies below are refreshed each time.
    // The notification server is made last because it takes `dir_`.
    desk_.emplace(vtr::test::DesktopOptions{.prefix = "desktop-spine", .file_vault = false});
    dir_ = desk_->dir();
    data_ = desk_->data();
    socket_ = desk_->socket();
    if (with_notices_) notices_.emplace(dir_);
  }

  void close_scratch() {
    // `client_` points into `desk_`, so it is cleared before the launcher goes. The desktop is
    // stopped while the notification server still exists, and the launcher is destroyed last.
    client_ = nullptr;
    desk_->stop();
    notices_.reset();
    desk_.reset();
  }

  // After this nothing is running and `client_` is null; the next `launch` starts in a new folder
  // with no records or trace from the previous one.
  void renew_scratch() {
    close_scratch();
    open_scratch();
  }

  // The command for one start in the current scratch folder, not yet run. `launch` uses it for the
  // desktop under test, and the second-launch case spawns it directly beside the running one.
  vtr::process::Command command() {
    auto cmd = desk_->command();
    // Both reports land in the scratch folder: `trace` is read back by `trace()`, and `env.json`
    // by the two cases that look at the start-up environment.
    cmd.set_env("VELTRANE_TEST_SHUTDOWN_TRACE", (dir_ / "trace").string())
        .set_env("VELTRANE_TEST_ENV_REPORT", (dir_ / "env.json").string());
    return cmd;
  }

  // `edit` runs after the fixture's own settings, so a case can add variables, override them or
  // unset them before the process starts.
  void launch(const std::function<void(vtr::process::Command&)>& edit = {}) {
    auto cmd = command();
    if (edit) edit(cmd);
    desk_->launch(std::move(cmd));
    // The launcher reports trouble as a fatal gtest failure, not as a return value. `client_` is
    // set only when none has been recorded, so it stays null after a failed start.
    if (!HasFatalFailure()) client_ = &desk_->client();
  }

  // Waits until the start thread has handed main over (to the offline page: the console is
  // down) and brought it forward, so that a test can hide main without the hand-over showing
  // it again. The account's reconnect, which announces itself, starts only after that.
  void wait_handed_over() {
    // Both conditions are needed: the page alone could be seen before the reconnect has announced
    // itself, and the event alone does not show which page main is on. The last record is dumped
    // on a timeout.
    ASSERT_TRUE(wait_until([&] {
      auto evs = client_->events();
      const bool reconnecting = evs && std::any_of(evs->begin(), evs->end(), [](const Json& e) {
        return e["event"] == "quorlin-native-auth" && e["window"] == "main";
      });
      return reconnecting && window("main")["url"] == "veltrane://localhost/offline.html";
    })) << window("main").dump();
  }

  // As wait_handed_over, and the reconnect has let the account go again: start-up's own work,
  // and the threads it keeps, is over.
  void wait_started() {
    wait_handed_over();
    // The first announcement carries `secure_store_pending`. Any later one for main with a
    // different state, success or failure alike, shows that the reconnect has finished.
    ASSERT_TRUE(wait_until([&] {
      auto evs = client_->events();
      return evs && std::any_of(evs->begin(), evs->end(), [](const Json& e) {
        return e["event"] == "quorlin-native-auth" && e["window"] == "main" &&
               e["payload"]["state"] != "secure_store_pending";
      });
    }));
  }

  // The window's record once `done` holds for it, or as last read.
  Json window_until(const std::string& label, const std::function<bool(const Json&)>& done) {
    Json w;
    // The result of the wait is dropped on purpose: on a timeout the caller gets the last record,
    // and its own expectations then show which field was wrong.
    wait_until([&] {
      w = window(label);
      return done(w);
    });
    return w;
  }

  // The start thread's bridge, once it is up.
  int bridge_pid() {
    // Stays 0 when no bridge has recorded itself within the limit, so callers assert a positive
    // pid before using it.
    int pid = 0;
    wait_until([&] {
      auto recs = vtr::fakes::role_records(data_, "bridge");
      // The newest record wins. Records are read from `data_`, so after `renew_scratch` those of
      // an earlier launch are no longer seen.
      if (!recs.empty()) pid = recs.back().pid;
      return pid > 0;
    });
    return pid;
  }

  // A failed read marks the test as failed without ending it, and a null record is returned. That
  // also holds inside a polling loop: one failed read fails the test even if a later poll
  // succeeds.
  Json window(const std::string& label) {
    auto w = client_->window(label);
    EXPECT_TRUE(w) << w.error();
    return w ? *w : Json();
  }
  // Here the driver does the waiting for `key` to become `want`, where `window_until` polls from
  // this side and can test several fields together.
  Json window_when(const std::string& label, const std::string& key, const Json& want) {
    auto w = client_->window_when(label, key, want, 30s);
    EXPECT_TRUE(w) << w.error();
    return w ? *w : Json();
  }

  // The expectation covers only the exchange with the driver. A command that was refused or failed
  // still counts as an answer, with `resolved` false and its text in `error`, which is what many
  // cases examine. `url` names the page the call is made from; without it the choice is left to
  // the driver.
  webview::driver::Answer invoke(const std::string& win, const std::string& cmd, Json args = Json::object(),
                                 std::optional<std::string> url = std::nullopt) {
    auto a = client_->invoke(win, cmd, std::move(args), std::move(url));
    EXPECT_TRUE(a) << a.error();
    return a ? *a : webview::driver::Answer{};
  }

  // One entry per line, in the order the steps were written. A desktop that has not begun to shut
  // down has no file yet, which gives an empty list.
  std::vector<std::string> trace() {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_ / "trace"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Once the process has ended its connection is of no more use, so `client_` is cleared. On a
  // timeout nothing is returned and `client_` is kept.
  std::optional<vtr::process::ExitStatus> wait_exit() {
    auto st = desk_->wait_exit();
    if (st) client_ = nullptr;
    return st;
  }

  // Optional so that it can be destroyed and built again within one case.
  std::optional<vtr::test::DesktopLauncher> desk_;
  // Copies of the launcher's paths. A case may point `data_` elsewhere, as the unusable-folder
  // case does, and the helpers then follow it.
  fs::path dir_, data_;
  std::string socket_;
  // Not owned: it points at the client inside `desk_` and is null while no desktop is connected.
  Client* client_ = nullptr;
  std::optional<vtr::fakes::NotificationServer> notices_;
  // Read only when a scratch folder is opened. `SetUp` has already run when a case clears it, so
  // that case must also drop the server it was given.
  bool with_notices_ = true;
};

// The order matters as well as the contents, since the traces are compared as sequences. The
// supervisor, which runs the bridge, comes last.
const std::vector<std::string> kFullShutdown = {"stdio.kill_all", "pty.kill_all", "events.stop_all",
                                                "supervisor.stop_all"};

TEST_F(Desktop, StartsWithItsWindowsTrayAndMenu) {
  launch();
  auto ws = client_->windows();
  ASSERT_TRUE(ws) << ws.error();
  // Fatal, because the lines below index three entries; windows are expected in the order main,
  // setup, coach.
  ASSERT_EQ(ws->size(), 3u);
  EXPECT_EQ((*ws)[0]["label"], "main");
  EXPECT_EQ((*ws)[0]["visible"], true);
  EXPECT_EQ((*ws)[1]["label"], "setup");
  EXPECT_EQ((*ws)[1]["visible"], false);
  EXPECT_EQ((*ws)[2]["label"], "coach");
  EXPECT_EQ((*ws)[2]["visible"], false);
  Json main = window("main");
  // The first navigation is checked and not the current address: the start thread moves main on to
  // another page by itself, so `url` would depend on timing.
  EXPECT_EQ(main["navigations"][0], kOwnIndex);
  EXPECT_EQ(main["title"], "Quorlin");
  EXPECT_EQ(main["width"], 1280);
  EXPECT_EQ(main["height"], 840);
  EXPECT_EQ(window("setup")["navigations"][0], "veltrane://localhost/setup.html");
  EXPECT_EQ(window("coach")["navigations"][0], "veltrane://localhost/coach.html");
  auto page = client_->asset("/index.html");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->status, 200);

  auto menus = client_->request({{"op", "menus"}});
  ASSERT_TRUE(menus) << menus.error();
  const Json& tray = (*menus)["tray"];
  EXPECT_EQ(tray["tooltip"], "Quorlin");
  EXPECT_EQ(tray["icon_width"], 44);
  EXPECT_EQ(tray["icon_as_template"], true);
  // Pairs of id and text in menu order, where an empty id stands for a separator. Twelve entries
  // are expected, three of them separators.
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"about", "Quorlin"},
      {"show", "Show window"},
      {"new_venture", "New venture"},
      {"setup", "Set up this Mac"},
      {"", ""},
      {"pause", "Pause the current venture"},
      {"resume", "Resume the current venture"},
      {"", ""},
      {"updates", "Check for updates"},
      {"reveal", "Reveal data folder"},
      {"", ""},
      {"quit", "Quit Quorlin"}};
  // Fatal, so that the loop cannot index past the end of a shorter menu.
  ASSERT_EQ(tray["menu"].size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Json& item = tray["menu"][i];
    if (entries[i].first.empty()) {
      EXPECT_EQ(item["kind"], "separator") << i;
      continue;
    }
    EXPECT_EQ(item["id"], entries[i].first) << i;
    EXPECT_EQ(item["text"], entries[i].second) << i;
    // `about` is the one entry expected to be disabled; it serves as a heading.
    EXPECT_EQ(item["enabled"], entries[i].first != "about") << i;
    EXPECT_FALSE(item.contains("accelerator")) << i;
  }
  const Json& first = (*menus)["menu"][0];
  ASSERT_EQ(first["kind"], "submenu");
  ASSERT_GE(first["items"].size(), 2u);
  EXPECT_EQ(first["items"][1]["id"], "app-updates");
  EXPECT_EQ(first["items"][1]["text"], "Check for updates\u2026");
  EXPECT_EQ(first["items"][1]["accelerator"], "CmdOrCtrl+U");

  // The disabled entry cannot be chosen.
  EXPECT_FALSE(client_->request({{"op", "tray_click"}, {"item", "about"}}));

  // The application menu's About shows the program's logo, brought down to a dialog icon's size;
  // the headless backend draws no dialogs.
  ASSERT_TRUE(client_->request({{"op", "menu_click"}, {"item", "predefined:about"}}));
  const Json about = {{"kind", "about"},
                      {"visible", true},
                      {"program_name", "Quorlin"},
                      {"version", "0.1.47"},
                      {"logo", {{"width", 128}, {"height", 128}}}};
  // On GTK exactly one dialog must be open, with these fields and no others. Elsewhere the list
  // must be empty, and the wait below then succeeds on its first look.
  const Json want = vtr::test::DesktopLauncher::on_gtk() ? Json::array({about}) : Json::array();
  Json dialogs;
  EXPECT_TRUE(wait_until([&] {
    auto d = client_->request({{"op", "dialogs"}});
    // A request error is kept as the value, so that a timeout prints the error in place of an
    // outdated list.
    dialogs = d ? *d : Json(d.error());
    return dialogs == want;
  })) << dialogs.dump();
}

TEST_F(Desktop, AccessListAndArgumentReading) {
  launch();
  const std::string own = kOwnIndex, update_page = "veltrane://localhost/update.html";
  const std::string console_page = std::string(kConsole) + "/ventures";
  // The exact refusal text of the access list. Comparing with it tells a call stopped at the list
  // from one that got through and was then refused by the command itself.
  auto acl = [](const std::string& c) { return "Command " + c + " not allowed by ACL"; };

  // Four windows times three pages gives twelve combinations, and the command has to be refused in
  // each.
  for (const char* w : {"main", "setup", "coach", "updates"})
    for (const std::string& url : {own, update_page, console_page}) {
      auto a = invoke(w, "device_work_order_action", {{"ventureId", "v"}, {"orderId", "o"}, {"action", "start"}}, url);
      EXPECT_EQ(a.error, acl("device_work_order_action")) << w << " " << url;
    }

  for (const char* c : {"check_for_update", "install_update", "defer_update"}) {
    auto a = invoke("updates", c, {{"checkId", "x"}}, update_page);
    // Only the list is tested here: `x` is a made-up check id, so the command may well fail, as
    // long as the failure is not the list's.
    EXPECT_NE(a.error, acl(c)) << c;
  }
  EXPECT_EQ(invoke("updates", "app_version", Json::object(), update_page).value, "0.1.47");
  for (const char* c : {"request_update_check", "notify", "is_desktop", "event.emit"})
    EXPECT_EQ(invoke("updates", c, Json::object(), update_page).error, acl(c)) << c;

  // A page outside the nine contexts can call nothing.
  for (const char* c : {"is_desktop", "app_version", "event.listen", "window.url"})
    EXPECT_EQ(invoke("main", c, Json::object(), "https://elsewhere.example/").error, acl(c)) << c;

  // The same command is allowed from the program's own page, the console's origin and a local page
  // on port 5173, so it is the page's origin that decides.
  for (const std::string& url : {own, console_page, std::string("http://localhost:5173/x")}) {
    auto a = invoke("main", "is_desktop", Json::object(), url);
    EXPECT_TRUE(a.resolved) << url << ": " << a.error;
    EXPECT_EQ(a.value, true);
  }

  // A missing key and a null value are different errors: the first names the absent key, the
  // second the type that was found.
  auto no_body = invoke("main", "notify", {{"title", "Hello"}});
  EXPECT_EQ(no_body.error, "invalid args `body` for command `notify`: command notify missing required key body");
  auto null_title = invoke("main", "notify", {{"title", nullptr}, {"body", "b"}});
  EXPECT_EQ(null_title.error, "invalid args `title` for command `notify`: invalid type: null, expected a string");
  auto shown = client_->notifications();
  ASSERT_TRUE(shown) << shown.error();
  // Arguments are read before the command acts, so neither refused call may have left a notice
  // behind.
  EXPECT_TRUE(shown->empty());
  EXPECT_TRUE(invoke("setup", "notify", {{"title", "T"}, {"body", "B"}}, own).resolved);
  shown = client_->notifications();
  ASSERT_TRUE(shown);
  // Compared as a whole list, so a notice shown twice or an extra field fails too.
  EXPECT_EQ(*shown, Json::parse(R"([{"title":"T","body":"B"}])"));

  // Columns are an unsigned 16-bit number. 70000 must be refused with the range in the message,
  // not wrapped round to 70000 - 65536 = 4464.
  auto wide = invoke("main", "pty_resize", {{"id", "s"}, {"cols", 70000}, {"rows", 24}});
  EXPECT_EQ(wide.error,
            "invalid args `cols` for command `pty_resize`: invalid value: integer `70000`, expected an integer from 0 "
            "to 65535");

  // The passphrase commands run the account-window gate (their answers: the sign-in tests).
  EXPECT_EQ(invoke("setup", "load_passphrase", Json::object(), own).error, "native_account_origin_denied");
  EXPECT_EQ(invoke("main", "load_passphrase", Json::object(), "http://127.0.0.1:5173/").error,
            "native_account_origin_denied");

  auto data_dir = invoke("main", "data_dir_path");
  EXPECT_EQ(data_dir.value, data_.string());
  EXPECT_EQ(invoke("main", "console_url").value, kConsole);
}

TEST_F(Desktop, ClosingAndRaisingWindows) {
  launch();
  wait_handed_over();
  auto closed = client_->close("main");
  ASSERT_TRUE(closed) << closed.error();
  // `close` answers whether the window was destroyed. False means that the request was turned into
  // hiding, so the window can be shown again.
  EXPECT_FALSE(*closed);
  Json main = window("main");
  EXPECT_EQ(main["visible"], false);

  // One way of bringing main back, with the driver request that triggers it and a name for failure
  // messages.
  struct Raise {
    const char* what;
    Json request;
  };
  const Raise raises[] = {
      {"reopen", {{"op", "run_event"}, {"event", "reopen"}}},
      {"tray show", {{"op", "tray_click"}, {"item", "show"}}},
      {"tray icon", {{"op", "tray_icon"}, {"kind", "click"}, {"button", "left"}, {"state", "up"}}},
  };
  for (const auto& r : raises) {
    // Main is both minimized and hidden before each attempt, so the action has to undo the two
    // states and give focus; showing the window alone would not be enough.
    ASSERT_TRUE(client_->request({{"op", "minimize"}, {"window", "main"}}));
    ASSERT_TRUE(client_->close("main"));
    ASSERT_TRUE(client_->request(r.request)) << r.what;
    // On a real display focus and the iconified state follow the X server a moment later.
    main = window_until("main", [](const Json& w) {
      return w["visible"] == true && w["minimized"] == false && w["focused"] == true;
    });
    EXPECT_EQ(main["visible"], true) << r.what;
    EXPECT_EQ(main["minimized"], false) << r.what;
    EXPECT_EQ(main["focused"], true) << r.what;
  }
  // A right click does not raise it.
  ASSERT_TRUE(client_->close("main"));
  ASSERT_TRUE(client_->request({{"op", "tray_icon"}, {"kind", "click"}, {"button", "right"}, {"state", "up"}}));
  EXPECT_EQ(window("main")["visible"], false);

  ASSERT_TRUE(client_->request({{"op", "tray_click"}, {"item", "setup"}}));
  EXPECT_EQ(window("setup")["visible"], true);
  closed = client_->close("setup");
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed);
  EXPECT_EQ(window("setup")["visible"], false);
  // Closing setup also leaves a marker in the data folder, compared byte for byte including the
  // final newline.
  EXPECT_EQ(read_file(data_ / "mac_setup_seen.json"), "{\"seen\":true}\n");
  EXPECT_TRUE(invoke("main", "open_setup_window").resolved);
  EXPECT_EQ(window("setup")["visible"], true);

  // `coach` is destroyed by its first close.
  closed = client_->close("coach");
  ASSERT_TRUE(closed);
  EXPECT_TRUE(*closed);
  // After the destroying close the label no longer resolves, unlike main and setup, whose records
  // are still there while hidden.
  EXPECT_FALSE(client_->window("coach"));

  ASSERT_TRUE(client_->request({{"op", "tray_click"}, {"item", "new_venture"}}));
  Json scripts = window("main")["scripts"];
  ASSERT_FALSE(scripts.empty());
  // The menu entry moves main by running a script in its page, so the evidence is the last script
  // and not a recorded navigation.
  EXPECT_EQ(scripts.back(), "window.location.assign('/new')");
}

TEST_F(Desktop, SecondLaunchRaisesMainAndExits) {
  launch();
  wait_handed_over();
  ASSERT_TRUE(client_->close("main"));
  ASSERT_EQ(window("main")["visible"], false);
  // Built from the same scratch folder as the running desktop, which is how the two come to be the
  // same instance. It has no driver connection of its own; only its exit status is looked at.
  auto second = vtr::process::spawn(command());
  ASSERT_TRUE(second) << second.error();
  // A whole second program starts (and on gtk a display connection) before it hands over.
  auto st = second->wait_for(vtr::process::Clock::now() + 60s);
  // Two layers: the outer value says whether waiting worked, the inner one whether the process
  // ended before the deadline.
  ASSERT_TRUE(st && *st) << "the second launch did not end";
  EXPECT_TRUE((*st)->success()) << vtr::process::describe(**st);
  EXPECT_TRUE(wait_until([&] { return window("main")["visible"] == true; }));
  EXPECT_EQ(window_when("main", "focused", true)["focused"], true);
  auto launches = client_->request({{"op", "launches"}});
  ASSERT_TRUE(launches) << launches.error();
  // The running instance must have been told of the other start exactly once.
  EXPECT_EQ(launches->size(), 1u);
  EXPECT_TRUE(alive(desk_->pid()));
}

TEST_F(Desktop, ExitRequestStopsTheChildren) {
  // A termination signal is the platform's exit request: it runs the same shutdown.
  const std::vector<std::pair<std::string, int>> ways = {{"exit requested", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const auto& [name, sig] : ways) {
    SCOPED_TRACE(name);
    launch();
    // Waiting for the bridge first guarantees that there is a child to stop; otherwise the check
    // that it is gone would prove nothing.
    int bridge = bridge_pid();
    ASSERT_GT(bridge, 0);
    ASSERT_TRUE(alive(bridge));
    if (sig == 0) {
      auto exiting = client_->run_event("exit_requested", {{"code", 0}});
      ASSERT_TRUE(exiting) << exiting.error();
      EXPECT_EQ((*exiting)["exiting"], true);
    } else {
      ASSERT_EQ(::kill(desk_->pid(), sig), 0);
    }
    auto st = wait_exit();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->success()) << vtr::process::describe(*st);
    EXPECT_FALSE(alive(bridge));
    auto steps = trace();
    // Guards the `begin() + 4` below. Only the first four steps are compared, so further lines
    // after them are accepted.
    ASSERT_GE(steps.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 4), kFullShutdown);
    // The next way starts with an empty trace. After the last one this leaves a desktop that was
    // not launched, which `TearDown` then closes.
    renew_scratch();
  }
}

TEST_F(Desktop, StdioSessionsThatCannotStopKeepTheApplicationRunning) {
  // The path goes in through the environment, and the file's presence makes the stop fail.
  // Removing it later therefore changes the behaviour of the process that is already running.
  fs::path flag = dir_ / "stdio-stuck";
  std::ofstream(flag) << "1";
  launch([&](vtr::process::Command& c) { c.set_env("VELTRANE_TEST_FAIL_STDIO_STOP", flag.string()); });
  int bridge = bridge_pid();
  ASSERT_GT(bridge, 0);

  auto exiting = client_->run_event("exit_requested", {{"code", 0}});
  ASSERT_TRUE(exiting) << exiting.error();
  EXPECT_EQ((*exiting)["exiting"], false);
  ASSERT_TRUE(client_->request({{"op", "tray_click"}, {"item", "quit"}}));
  EXPECT_TRUE(client_->request({{"op", "ping"}}));  // still answering
  EXPECT_TRUE(alive(desk_->pid()));
  EXPECT_TRUE(alive(bridge));
  // Two attempts, and each ended at its first step. The later steps were not reached, which is why
  // the bridge is still alive above.
  EXPECT_EQ(trace(), (std::vector<std::string>{"stdio.kill_all", "stdio.kill_all"}));
  EXPECT_NE(desk_->stderr_text().find("Local process shutdown failed: poisoned lock: another task failed inside"),
            std::string::npos);

  // With the obstacle gone the same tray entry has to work, so a failed attempt must not leave the
  // shutdown marked as done.
  fs::remove(flag);
  ASSERT_TRUE(client_->request({{"op", "tray_click"}, {"item", "quit"}}));
  auto st = wait_exit();
  ASSERT_TRUE(st) << "quit after the sessions ended did not exit";
  EXPECT_TRUE(st->success()) << vtr::process::describe(*st);
  EXPECT_FALSE(alive(bridge));
}

TEST_F(Desktop, EnvironmentAtStartUp) {
  launch([](vtr::process::Command& c) {
    // The two variables are treated differently: the version from outside is replaced by the
    // program's own, while the repository root that was given is kept.
    c.set_env("VELTRANE_APP_VERSION", "9.9.9").set_env("VELTRANE_REPO_ROOT", "/nonexistent/checkout");
  });
  Json env = Json::parse(read_file(dir_ / "env.json"), nullptr, false);
  EXPECT_EQ(env["VELTRANE_APP_VERSION"], "0.1.47");
  EXPECT_EQ(env["VELTRANE_REPO_ROOT"], "/nonexistent/checkout");
  for (const fs::path& d : {data_, data_ / "ventures", data_ / "backups"}) {
    struct stat st{};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    // The mask drops the file type bits. 0700 leaves access to the owner alone, for the data
    // folder and the two folders inside it.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
}

TEST_F(Desktop, AnUnusableDataFolderDoesNotStopStartUp) {
  std::ofstream(dir_ / "blocker") << "not a folder";
  // The parent is a regular file, so creating the folder fails for every user. Taking away
  // permissions would not stop a test that runs as root.
  data_ = dir_ / "blocker" / "data";
  launch([&](vtr::process::Command& c) { c.set_env("VELTRANE_DATA_DIR", data_.string()).unset_env("VELTRANE_REPO_ROOT"); });
  Json main = window("main");
  EXPECT_EQ(main["visible"], true);
  EXPECT_EQ(main["navigations"][0], kOwnIndex);
  Json env = Json::parse(read_file(dir_ / "env.json"), nullptr, false);
  EXPECT_TRUE(env["VELTRANE_REPO_ROOT"].is_string());  // set although it was absent
  EXPECT_TRUE(invoke("main", "is_desktop").resolved);
}

TEST_F(Desktop, RelaunchStopsEverythingBeforeTheNewInstance) {
  // Adopt the new instance when the old one ends, so that this test can end it too; the only
  // child left at the end must be that instance.
  notices_.reset();
  // As a subreaper this process becomes the parent of descendants whose own parent has ended.
  // Without it the new instance would pass to init and could not be waited for here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  launch();
  int old_bridge = bridge_pid();
  ASSERT_GT(old_bridge, 0);
  // Called on the client directly because no answer is the expected result; the fixture's `invoke`
  // would record the lost connection as a failure.
  auto answer = client_->invoke("main", "relaunch_app");
  EXPECT_FALSE(answer) << "relaunch_app answered";
  auto st = wait_exit();
  ASSERT_TRUE(st) << "the old instance did not end";
  EXPECT_TRUE(st->success()) << vtr::process::describe(*st);
  EXPECT_FALSE(alive(old_bridge));
  // The whole trace is compared, not just its beginning: the old instance ran each step once and
  // the new one has not begun to shut down.
  EXPECT_EQ(trace(), kFullShutdown);

  // Connects again through the same launcher, now reaching the instance that replaced the old one.
  desk_->connect();
  ASSERT_FALSE(HasFatalFailure());
  client_ = &desk_->client();
  EXPECT_EQ(window("main")["visible"], true);
  int new_bridge = 0;
  // Both instances record their bridges in the same data folder, so the old pid is left out and
  // the one found must be running.
  EXPECT_TRUE(wait_until([&] {
    for (const auto& r : vtr::fakes::role_records(data_, "bridge"))
      if (r.pid != old_bridge && alive(r.pid)) new_bridge = r.pid;
    return new_bridge > 0;
  }));
  auto exiting = client_->run_event("exit_requested", {{"code", 0}});
  EXPECT_TRUE(exiting) << (exiting ? "" : exiting.error());
  client_ = nullptr;
  desk_->disconnect();
  // Reap the adopted instance.
  bool reaped = wait_until([] {
    int status = 0;
    // Each pass reaps at most one ended child. The wait is over only at `ECHILD`, when no child
    // remains, running or ended, so it also proves that the new instance has gone.
    pid_t p = ::waitpid(-1, &status, WNOHANG);
    return p < 0 && errno == ECHILD;
  }, 60s);
  EXPECT_TRUE(reaped);
  EXPECT_FALSE(alive(new_bridge));
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

void use_real_runtime(vtr::process::Command& c) {
  // The start goes on without a bridge that is not healthy in time: a slow one must still count.
  c.set_env("VELTRANE_TEST_RUNTIME_BIN", std::string(VTR_BIN_DIR) + "/veltrane-runtime")
      .set_env("VELTRANE_TEST_BRIDGE_HEALTH_LIMIT_MS", "30000")
      .set_env("VELTRANE_TEST_GATEWAY_ORIGIN", kGateway);
}

// Whether a listener could take the port now, as the supervisor tries it.
bool port_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets the bind succeed although old connections on the port are still in TIME_WAIT; a socket
  // that is listening there still blocks it.
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding alone is not enough: with address reuse on, two sockets may share a port until one of
  // them listens, so `listen` is part of the test.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

TEST_F(Desktop, RealRuntimeAnswersThroughTheSupervisorCommands) {
  launch(use_real_runtime);
  ASSERT_TRUE(wait_until([&] { return invoke("main", "backend_ready").value == true; }));
  auto status = invoke("main", "backend_status");
  ASSERT_TRUE(status.resolved) << status.error;
  // Fatal before indexing: exactly one role, the bridge, is expected to be supervised.
  ASSERT_EQ(status.value.size(), 1u) << status.value.dump();
  const Json& bridge = status.value[0];
  EXPECT_EQ(bridge["role"], "bridge");
  EXPECT_EQ(bridge["port"], 3500);
  EXPECT_EQ(bridge["healthy"], true);
  EXPECT_EQ(bridge["owned"], true);
  ASSERT_TRUE(bridge["pid"].is_number_integer()) << bridge.dump();
  const int pid = bridge["pid"].get<int>();
  ASSERT_TRUE(alive(pid));
  // The page receives the record in its own key order, not sorted.
  EXPECT_EQ(status.value_json, "[{\"role\":\"bridge\",\"port\":3500,\"healthy\":true,\"pid\":" + std::to_string(pid) +
                                   ",\"owned\":true}]");
  EXPECT_EQ(invoke("main", "gateway_url").value, kGateway);

  std::vector<std::string> names;
  std::map<std::string, std::string> env;
  // Names go into a list to check their order and into a map for looking up values.
  for (const auto& [k, v] : vtr::test::environ_in_order(pid)) {
    names.push_back(k);
    env[k] = v;
  }
  // The desktop inherits this process's environment; only the pass-through names reach the bridge.
  std::vector<std::string> expected = {"HOME"};
  // Optional names are expected only if this process has them. With just USER and LANG set, the
  // list begins HOME, USER, LANG, PATH.
  for (const char* name : {"USER", "TMPDIR", "TMP", "TEMP", "SYSTEMROOT", "WINDIR", "LANG", "LC_ALL"})
    if (::getenv(name)) expected.push_back(name);
  for (const char* name : {"PATH", "VELTRANE_DATA_DIR", "QUORLIN_MODE", "QUORLIN_NATIVE_BROWSER_ENABLED",
                           "QUORLIN_VERSION", "BRIDGE_TOKEN", "ZEZIDO_URL", "VELTRANE_URL", "BRIDGE_PORT",
                           "BRIDGE_AUTH_OWNER", "BRIDGE_NATIVE_TOKEN", "GATEWAY_URL"})
    expected.push_back(name);
  // Comparing the full list in order also catches a variable that leaked through from the
  // desktop's environment.
  EXPECT_EQ(names, expected);
  EXPECT_EQ(env["GATEWAY_URL"], kGateway);
  // The prefix and 64 hexadecimal digits, 67 characters in all; the native token below has the
  // digits without the prefix.
  EXPECT_TRUE(std::regex_match(env["BRIDGE_TOKEN"], std::regex("br_[0-9a-f]{64}"))) << env["BRIDGE_TOKEN"];
  EXPECT_TRUE(std::regex_match(env["BRIDGE_NATIVE_TOKEN"], std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(env["VELTRANE_DATA_DIR"], data_.string());

  const auto t0 = std::chrono::steady_clock::now();
  auto exiting = client_->run_event("exit_requested", {{"code", 0}});
  ASSERT_TRUE(exiting) << exiting.error();
  EXPECT_EQ((*exiting)["exiting"], true);
  // A zombie keeps its `/proc` entry until its parent reaps it, so a missing entry shows more than
  // `alive` would. It is checked as soon as the request is answered, so the stop must be complete
  // by then.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the bridge is stopped and reaped, no zombie";
  // Bounded by the stop's grace and the kill after it, not by the bridge; the rest is room for
  // a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  ASSERT_TRUE(wait_exit());
}

TEST_F(Desktop, KilledOutrightItLeavesNoBridgeAndTheNextLaunchTakesTheSamePort) {
  // Both rounds use the same scratch folder, so the second start also meets whatever the killed
  // one left in it.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("launch " + std::to_string(round));
    launch(use_real_runtime);
    ASSERT_TRUE(wait_until([&] { return invoke("main", "backend_ready").value == true; }));
    auto status = invoke("main", "backend_status");
    ASSERT_EQ(status.value.size(), 1u) << status.value.dump();
    EXPECT_EQ(status.value[0]["port"], 3500);
    const int bridge = status.value[0]["pid"].get<int>();
    ASSERT_TRUE(alive(bridge));
    if (round == 2) break;  // the fixture ends this one in order

    // SIGKILL cannot be caught, so none of the desktop's shutdown steps run; the bridge has to end
    // without being told to.
    ASSERT_EQ(::kill(desk_->pid(), SIGKILL), 0);
    ASSERT_TRUE(wait_exit());
    EXPECT_TRUE(wait_until([&] { return !alive(bridge); }, 20s)) << "the bridge outlived its desktop";
    // Clears away a survivor after the failure has been recorded, so that it does not hold port
    // 3500 against the next round.
    if (alive(bridge)) ::kill(bridge, SIGKILL);
    EXPECT_TRUE(wait_until([] { return port_free(3500); }, 20s));
  }
}

// A console that takes the connection and never answers, so that the probe is held; or, when
// not `listening`, one whose port refuses at once, so that the start thread runs on through.
class SilentConsole {
 public:
  explicit SilentConsole(bool listening = true) {
    // The port is left at 0, so the system picks a free one and `getsockname` reads back which.
    // Consoles made one after another therefore need no agreed number.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen");
    origin_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    // Closed only after the port is known: the origin then names a real port with nobody
    // listening, where a connection is refused at once.
    if (!listening) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SilentConsole() {
    for (int c : held_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& origin() const { return origin_; }
  // True once a probe has connected within `limit`.
  bool probed(std::chrono::milliseconds limit) {
    // When not listening `fd_` is -1, which `poll` ignores, so the call waits out the limit and
    // returns false.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Kept open until the console is destroyed. Closing it here would end the probe that is meant
    // to hang.
    if (c >= 0) held_.push_back(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  std::string origin_;
  std::vector<int> held_;
};

TEST_F(Desktop, ExitAtAnyPointOfStartUpEndsCleanly) {
  // Each point is reached, then exit is asked for by the driver or by SIGTERM, in turn. Early
  // points leave the start thread running on (the console refuses); later ones hold its probe.
  struct Point {
    std::string name;
    // Handed to `SilentConsole` as `listening`: true holds the probe, false lets the start thread
    // pass it.
    bool held;
    std::function<bool(SilentConsole&)> reach;
  };
  // Nothing here shows a notice: each of the many launches starts without the notification server.
  with_notices_ = false;
  notices_.reset();
  const std::vector<Point> points = {
      {"right away", false, [](SilentConsole&) { return true; }},
      {"while the bridge starts", false, [this](SilentConsole&) { return bridge_pid() > 0; }},
      {"during the probe", true, [](SilentConsole& console) { return console.probed(30s); }},
      {"during the hand-over", true, [this](SilentConsole& console) {
         // The probe is taken first and left unanswered; the wait that follows is for the event
         // that marks the hand-over.
         if (!console.probed(30s)) return false;
         return wait_until([&] {
           auto evs = client_->events();
           return evs && std::any_of(evs->begin(), evs->end(), [](const Json& e) { return e["event"] == "backend-ready"; });
         });
       }},
  };
  for (std::size_t round = 0; round < 3; ++round)
    for (std::size_t i = 0; i < points.size(); ++i) {
      const auto& [name, held, reach] = points[i];
      // Three rounds over four points make twelve launches, and the sum's parity flips with each
      // round. `right away` is asked by the driver in rounds 0 and 2 and by signal in round 1, so
      // each point meets both ways.
      const bool by_signal = (round + i) % 2 == 1;
      SCOPED_TRACE(name + (by_signal ? " (SIGTERM)" : " (exit requested)"));
      // Declared before the launch and destroyed at the end of the pass, so a held probe stays
      // held until the desktop has exited.
      SilentConsole console(held);
      launch([&](vtr::process::Command& c) { c.set_env("VELTRANE_TEST_CONSOLE_ORIGIN", console.origin()); });
      ASSERT_TRUE(reach(console));
      if (by_signal) {
        ASSERT_EQ(::kill(desk_->pid(), SIGTERM), 0);
      } else {
        auto exiting = client_->run_event("exit_requested", {{"code", 0}});
        ASSERT_TRUE(exiting) << exiting.error();
      }
      auto st = wait_exit();
      ASSERT_TRUE(st) << "still running after the exit request";
      // Read before `renew_scratch` replaces the launcher. A sanitizer or panic message fails the
      // case even if the exit status was good.
      const std::string report = desk_->stderr_text();
      EXPECT_TRUE(st->success()) << vtr::process::describe(*st) << "\n" << report;
      for (const char* mark : {"runtime error", "Sanitizer", "panicked"})
        EXPECT_EQ(report.find(mark), std::string::npos) << report;
      for (const auto& r : vtr::fakes::role_records(data_, "bridge")) {
        EXPECT_TRUE(wait_until([&] { return !alive(r.pid); }, 20s)) << "bridge " << r.pid << " left running";
        // A bridge may have started a process of its own, which must end as well; records without
        // one are skipped.
        if (r.grandchild > 0) {
          EXPECT_TRUE(wait_until([&] { return !alive(r.grandchild); }, 20s));
        }
      }
      renew_scratch();
    }
}

// A field of /proc/<pid>/status, in its own unit (kB for sizes).
long status_field(int pid, const std::string& name) {
  // For `VmRSS:   1234 kB` the text after the colon is parsed: `stol` skips the blanks and stops
  // at the unit, giving 1234. The colon is part of the match, so a longer field name with the same
  // beginning is not taken. A process that has gone gives -1.
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return -1;
}

TEST_F(Desktop, DeepArgumentsAndManyDriverConnectionsLeaveItAnswering) {
  // A sanitizer build keeps freed memory aside for a while; that would read as growth here.
  launch([](vtr::process::Command& c) { c.set_env("ASAN_OPTIONS", "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"); });
  // Threads and memory that start-up takes are not growth.
  wait_started();
  // 100000 levels, far past the limit of 1000: a reader that recursed once per level without a
  // limit could run out of stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto refused = client_->request_text(R"({"op":"invoke","window":"main","command":"is_desktop","args":{"value":)" +
                                       deep + "}}");
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ((*refused)["resolved"], false);
  EXPECT_EQ((*refused)["error"], "invalid args `value` for command `is_desktop`: nesting deeper than 1000 levels");
  // At the limit the call goes through to the command.
  auto at_limit = client_->request_text(R"({"op":"invoke","window":"main","command":"is_desktop","args":{"value":)" +
                                        std::string(999, '[') + std::string(999, ']') + "}}");
  // 999 arrays inside the `args` object make 1000 levels counted from that object, so nothing is
  // refused.
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ((*at_limit)["resolved"], true) << at_limit->dump();
  auto other = client_->request_text(R"({"op":"events","since":)" + deep + "}");
  // Here the depth is outside a command's arguments, so the request itself fails and there is no
  // answer to look into. The ping after it shows that the connection survived.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "a request nested deeper than 1000 levels");
  EXPECT_TRUE(client_->request({{"op", "ping"}}));

  // Each connection's thread ends with it.
  auto churn = [&](int n) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path has to be shorter than `sun_path`, 108 bytes on Linux; the zeroed structure
    // supplies the terminator.
    std::memcpy(addr.sun_path, socket_.data(), socket_.size());
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ::close(fd);
    }
    ASSERT_TRUE(client_->request({{"op", "ping"}}));
  };
  // A first hundred connections take the one-time costs, so the figures below are compared with a
  // desktop that has already served some.
  churn(100);
  const long threads = status_field(desk_->pid(), "Threads"), vm = status_field(desk_->pid(), "VmSize"),
             rss = status_field(desk_->pid(), "VmRSS");
  churn(3000);
  // The last connections' threads may still be on their way out.
  EXPECT_TRUE(wait_until([&] { return status_field(desk_->pid(), "Threads") <= threads + 1; }))
      << status_field(desk_->pid(), "Threads") << " threads, " << threads << " before";
  // 256 MiB. With the common 8 MiB stack reservation, 33 stacks left behind out of 3000
  // connections would already exceed it.
  EXPECT_LT(status_field(desk_->pid(), "VmSize") - vm, 256 * 1024) << "kB more address space";
  // 16 MiB over 3000 connections allows about 5 kB each, so even a small leak per connection
  // shows.
  EXPECT_LT(status_field(desk_->pid(), "VmRSS") - rss, 16 * 1024) << "kB more resident";
  EXPECT_TRUE(client_->request({{"op", "ping"}}));
}

}  // namespace
