// Runs the demo program on the headless backend and drives it through the test driver.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/process/process.hpp"
#include "tests/drivers/driver_client.hpp"
#include "tests/support/support.hpp"

namespace {

using webview::driver::Client;
using webview::driver::Json;
using namespace std::chrono_literals;
using vtr::test::read_file;

// Every test gets its own folder, demo process and driver connection, so windows, events and exit
// state never carry over from one test to the next.
class DemoApp : public ::testing::Test {
 protected:
  // The process is started before the client connects, since the socket belongs to it. A failed
  // assertion here skips the test body, yet TearDown still runs, which is why TearDown checks both
  // the client and the pid.
  void SetUp() override {
    dir_ = tmp_.str();
    socket_ = dir_ + "/driver.sock";
    auto child = vtr::process::spawn(command({}));
    ASSERT_TRUE(child) << child.error();
    app_ = std::move(*child);
    auto c = Client::connect(socket_);
    ASSERT_TRUE(c) << c.error();
    client_.emplace(std::move(*c));
  }

  // The exit request needs the connection, so it goes out before the client is dropped. Its result
  // is ignored because the process may already be ending. A process still there after 15 s is
  // ended with its whole group, so that a hanging demo cannot outlive its test.
  void TearDown() override {
    if (client_) (void)client_->run_event("exit_requested", {{"code", 0}});
    client_.reset();
    if (app_.pid() > 0) {
      auto st = app_.wait_for(vtr::process::Clock::now() + 15s);
      if (!st || !*st) vtr::process::terminate_group(app_);
    }
  }

  // Each launch built here shares one runtime folder, which is how a second launch finds the
  // first. The tool folder is where a test can put its own opener program.
  vtr::process::Command command(const std::vector<std::string>& args) {
    vtr::process::Command cmd(std::string(VTR_BIN_DIR) + "/webview_demo_app", args);
    cmd.set_env("XDG_RUNTIME_DIR", dir_).set_env("VTR_TOOL_DIR", dir_ + "/tools").set_env("XDG_CONFIG_HOME", dir_ + "/config")
        .set_env("VELTRANE_DRIVER_SOCKET", socket_);
    return cmd;
  }

  // A failed request is recorded as a test failure and gives a null value, so the caller's own
  // checks still run and report.
  Json window(const std::string& label) {
    auto w = client_->window(label);
    EXPECT_TRUE(w) << w.error();
    return w ? *w : Json();
  }
  // For state that settles late, such as focus reported by the X server: it asks for the window
  // with the wanted value under the key, where window() takes whatever holds right now.
  Json window_when(const std::string& label, const std::string& key, const Json& want) {
    auto w = client_->window_when(label, key, want);
    EXPECT_TRUE(w) << w.error();
    return w ? *w : Json();
  }

  // Declared first, so it is destroyed last, after the child handle and the client whose paths lie
  // inside the folder.
  vtr::test::TempDir tmp_{"webview-demo"};
  std::string dir_, socket_;
  vtr::process::Child app_;
  std::optional<Client> client_;
};

TEST_F(DemoApp, CreatesTheConfiguredWindowsInOrder) {
  // On an X server without a window manager, focus arrives a moment after the window maps.
  auto ws = client_->windows();
  // The result of the wait is ignored on purpose: ws keeps the last answer, so a timeout shows up
  // below as the driver's error or as the exact field that is wrong.
  vtr::test::wait_until([&] {
    ws = client_->windows();
    return ws && !ws->empty() && (*ws)[0]["focused"] == true;
  });
  ASSERT_TRUE(ws) << ws.error();
  ASSERT_EQ(ws->size(), 2u);
  EXPECT_EQ((*ws)[0]["label"], "main");
  EXPECT_EQ((*ws)[0]["url"], "veltrane://localhost/index.html");
  EXPECT_EQ((*ws)[0]["visible"], true);
  EXPECT_EQ((*ws)[0]["focused"], true);
  EXPECT_EQ((*ws)[1]["label"], "second");
  EXPECT_EQ((*ws)[1]["visible"], false);
  EXPECT_EQ((*ws)[1]["focused"], false);
}

TEST_F(DemoApp, AccessListDecidesBeforeAnyCommandRuns) {
  // Without a url the call counts as coming from the window's own page. The value is compared only
  // for resolved calls and the error only for rejected ones.
  struct Case {
    const char* window;
    std::optional<std::string> url;
    const char* command;
    Json args;
    bool resolved;
    Json value;
    std::string error;
  };
  const Json x = {{"x", 1}};
  const Case cases[] = {
      {"main", std::nullopt, "echo", x, true, x, ""},
      {"main", "http://veltrane.localhost/index.html", "echo", x, true, x, ""},
      {"main", "http://127.0.0.1:5173/app/page", "echo", x, true, x, ""},
      {"main", "http://127.0.0.1:5173", "echo", x, true, x, ""},
      {"main", "https://127.0.0.1:5173/", "echo", x, false, {}, "Command echo not allowed by ACL"},
      {"main", "http://127.0.0.1.evil.example:80/", "echo", x, false, {}, "Command echo not allowed by ACL"},
      {"main", "http://user@127.0.0.1:5173/", "echo", x, false, {}, "Command echo not allowed by ACL"},
      {"main", "veltrane://elsewhere/index.html", "echo", x, false, {}, "Command echo not allowed by ACL"},
      {"second", std::nullopt, "echo", x, true, x, ""},
      {"second", std::nullopt, "notify_me", {{"title", "t"}}, false, {}, "Command notify_me not allowed by ACL"},
      {"second", "http://127.0.0.1:5173/", "echo", x, false, {}, "Command echo not allowed by ACL"},
      {"intruder", "veltrane://localhost/index.html", "echo", x, false, {}, "Command echo not allowed by ACL"},
      {"main", std::nullopt, "secret", {}, false, {}, "Command secret not allowed by ACL"},
      {"main", std::nullopt, "no_such_command", {}, false, {}, "Command no_such_command not allowed by ACL"},
      {"main", std::nullopt, "fail", {}, false, {}, "it failed"},
      {"main", std::nullopt, "notify_me", {{"body", "b"}}, false, {},
       "invalid args `title` for command `notify_me`: command notify_me missing required key title"},
      {"main", std::nullopt, "slow_echo", x, true, {{"args", x}, {"window", "main"}, {"own_page", true}}, ""},
      {"main", std::nullopt, "app.version", {}, true, "1.2.3", ""},
      {"second", std::nullopt, "app.version", {}, false, {}, "Command app.version not allowed by ACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.url.value_or("(own page)") + " " + c.command);
    // There are two layers of failure: the outer result fails when the driver gives no answer,
    // while a refused command is a normal answer with resolved set to false.
    auto a = client_->invoke(c.window, c.command, c.args, c.url);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->resolved, c.resolved);
    if (c.resolved) EXPECT_EQ(a->value, c.value);
    else EXPECT_EQ(a->error, c.error);
  }
  // A refusal in the answer does not prove that the command stayed idle, so the event log is
  // searched for the trace of a run.
  auto events = client_->events();
  ASSERT_TRUE(events);
  for (const auto& e : *events) EXPECT_NE(e["event"], "secret-ran");
}

TEST_F(DemoApp, PreventedCloseKeepsTheWindowAndOthersClose) {
  // The outer result says that the request was answered, the inner bool whether the window is
  // gone. For main it is false: the window is hidden and stays in the list.
  auto closed = client_->close("main");
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_FALSE(*closed);
  // The X server reports the loss of focus a moment after the window is hidden.
  Json main = window_when("main", "focused", false);
  EXPECT_EQ(main["visible"], false);
  EXPECT_EQ(main["focused"], false);

  closed = client_->close("second");
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_TRUE(*closed);
  auto ws = client_->windows();
  ASSERT_TRUE(ws);
  ASSERT_EQ(ws->size(), 1u);
  EXPECT_EQ((*ws)[0]["label"], "main");

  // A page closing its own window goes through the same close request.
  auto a = client_->invoke("main", "window.close");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->resolved);  // not granted to main
  EXPECT_EQ(a->error, "Command window.close not allowed by ACL");
}

TEST_F(DemoApp, SecondLaunchIsHandedToTheRunningInstance) {
  ASSERT_TRUE(client_->close("main"));  // hidden; the second launch brings it back
  // Built by the same helper, so it meets the first instance in the shared runtime folder. One
  // argument is an address and one a plain flag, to tell the two resulting events apart.
  auto second = vtr::process::spawn(command({"quorlin://auth/callback?code=7", "--flag"}));
  ASSERT_TRUE(second) << second.error();
  auto st = second->wait_for(vtr::process::Clock::now() + 30s);
  ASSERT_TRUE(st && *st) << "the second launch did not end";
  EXPECT_TRUE((*st)->success()) << vtr::process::describe(**st);

  // The hand-over is queued to the first instance's main thread; poll until it shows.
  Json seen = Json::array();
  vtr::test::wait_until([&] {
    auto ev = client_->events();
    // Rebuilt from each answer; appending across polls would count the same event again and end
    // the wait too early.
    seen = Json::array();
    for (const auto& e : ev ? *ev : Json::array())
      if (e["event"] == "second-instance" || e["event"] == "opened") seen.push_back(e);
    return seen.size() >= 2;
  });
  ASSERT_GE(seen.size(), 2u) << seen.dump();
  EXPECT_EQ(seen[0]["event"], "second-instance");
  EXPECT_EQ(seen[0]["window"], "main");
  // The second-instance event carries both arguments without the program name, whereas the opened
  // event below carries only the address.
  EXPECT_EQ(seen[0]["payload"]["args"], Json::array({"quorlin://auth/callback?code=7", "--flag"}));
  EXPECT_EQ(seen[1]["event"], "opened");
  EXPECT_EQ(seen[1]["payload"]["urls"], Json::array({"quorlin://auth/callback?code=7"}));
  Json main = window_when("main", "focused", true);
  EXPECT_EQ(main["visible"], true);
  EXPECT_EQ(main["focused"], true);
}

TEST_F(DemoApp, EmbeddedPagesAreServedByteForByte) {
  const std::string pages = std::string(VTR_SOURCE_DIR) + "/tests/platform/webview/demo_pages/";
  struct Case {
    const char* path;
    const char* file;
    const char* mime;
  };
  // The root path and /index.html must give the same file. Bodies are compared with the files in
  // the source tree, and the image shows that binary content survives too.
  for (const Case& c : {Case{"/index.html", "index.html", "text/html"}, Case{"/", "index.html", "text/html"},
                        Case{"/logo.png", "logo.png", "image/png"}}) {
    SCOPED_TRACE(c.path);
    auto got = client_->asset(c.path);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->mime, c.mime);
    EXPECT_EQ(got->body, read_file(pages + c.file));
  }
  auto missing = client_->asset("/missing.html");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // An address on another host is still an answered request: the refusal is the 404 status, not a
  // failed result.
  auto foreign = client_->request({{"op", "asset"}, {"url", "https://example.com/index.html"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ((*foreign)["status"], 404);
}

TEST_F(DemoApp, ExitRequestCanBeCancelledAndThenEndsWithItsCode) {
  // While the hold is on, an exit request is answered with exiting false and the process lives on.
  // Once it is lifted, the same request ends the process.
  ASSERT_TRUE(client_->invoke("main", "hold_exit", {{"hold", true}}));
  auto r = client_->run_event("exit_requested", {{"code", 3}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["exiting"], false);
  ASSERT_TRUE(client_->windows());  // still running

  ASSERT_TRUE(client_->invoke("main", "hold_exit", {{"hold", false}}));
  r = client_->run_event("exit_requested", {{"code", 3}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["exiting"], true);
  auto st = app_.wait_for(vtr::process::Clock::now() + 30s);
  ASSERT_TRUE(st && *st);
  // The code given in the request, 3, has to arrive as the status of the process.
  EXPECT_EQ((*st)->code, 3);
  // Dropped here so that TearDown sends no exit request to a process that has ended.
  client_.reset();
}

TEST_F(DemoApp, TrayAndMenuClicksReachTheHandlers) {
  auto menus = client_->request({{"op", "menus"}});
  ASSERT_TRUE(menus) << menus.error();
  EXPECT_EQ((*menus)["menu"][0]["items"][1]["id"], "app-demo");
  EXPECT_EQ((*menus)["tray"]["menu"][0]["enabled"], false);

  // Unlike a refused command, a click on a disabled entry fails the request itself, so the text is
  // in the outer error.
  auto about = client_->request({{"op", "tray_click"}, {"item", "about"}});
  ASSERT_FALSE(about);
  EXPECT_EQ(about.error(), "tray entry `about` is disabled");

  // This checks only that the close was answered; main is hidden by it, which gives the tray's
  // "show" something to bring back.
  ASSERT_TRUE(client_->close("main"));
  ASSERT_TRUE(client_->request({{"op", "tray_click"}, {"item", "show"}}));
  EXPECT_EQ(window_when("main", "visible", true)["visible"], true);

  // Minimizing first makes the reopen event visible in the result: it has to restore the window as
  // well as focus it.
  ASSERT_TRUE(client_->request({{"op", "minimize"}, {"window", "main"}}));
  ASSERT_TRUE(client_->run_event("reopen"));
  Json main = window_when("main", "focused", true);
  EXPECT_EQ(main["minimized"], false);
  EXPECT_EQ(main["focused"], true);
}

TEST_F(DemoApp, PageListenersFollowThePage) {
  auto a = client_->invoke("main", "event.listen", {{"event", "tick"}, {"handler", 4}});
  ASSERT_TRUE(a && a->resolved) << (a ? a->error : a.error());
  EXPECT_EQ(window("main")["listeners"], Json({{"tick", {4}}}));
  ASSERT_TRUE(client_->request({{"op", "navigate"}, {"window", "main"}, {"url", "other.html"}}));
  Json main = window("main");
  EXPECT_EQ(main["listeners"], Json::object());
  EXPECT_EQ(main["navigations"],
            Json::array({"veltrane://localhost/index.html", "veltrane://localhost/other.html"}));
}

TEST_F(DemoApp, KeyedInitScriptsAreAddedOnceAndReplacedByKey) {
  // The window may already have scripts of its own, so the expectation builds on what is there.
  // The list of second is kept to show that keys belong to one window.
  Json before = window("main")["init_scripts"];
  Json other = window("second")["init_scripts"];
  // The third call reuses the first key and must replace in place: after the existing scripts the
  // list goes from one() to one(), two() and then to three(), two().
  for (const auto& [key, script] : std::vector<std::pair<std::string, std::string>>{
           {"payload", "one()"}, {"guard", "two()"}, {"payload", "three()"}}) {
    auto r = client_->invoke("main", "set_init_script", {{"key", key}, {"script", script}});
    ASSERT_TRUE(r && r->resolved) << (r ? r->error : r.error());
  }
  Json expected = before;
  expected.push_back("three()");
  expected.push_back("two()");
  EXPECT_EQ(window("main")["init_scripts"], expected);
  EXPECT_EQ(window("second")["init_scripts"], other);
}

TEST_F(DemoApp, AnswersAndEventPayloadsKeepTheirKeyOrder) {
  auto r = client_->invoke("main", "emit_ordered");
  ASSERT_TRUE(r && r->resolved) << (r ? r->error : r.error());
  // The raw text is compared because the order of the keys is what is being checked; zeta before
  // alpha is not alphabetical, so sorting would show.
  EXPECT_EQ(r->value_json, R"({"zeta":1,"alpha":2})");
  auto events = client_->events();
  ASSERT_TRUE(events) << events.error();
  int seen = 0;
  for (const auto& e : *events) {
    if (e["event"] != "ordered") continue;
    ++seen;
    EXPECT_EQ(e["payload_json"], R"({"zeta":1,"alpha":2})");
  }
  EXPECT_EQ(seen, 2);  // one record per window
}

TEST_F(DemoApp, OpeningGoesToTheOpenerWithoutAShell) {
  const std::string log = dir_ + "/opened.log";
  tmp_.write("tools/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" + log + "'\n", 0700);
  // The space, the command substitution and the semicolon would all take effect in a shell, which
  // would then create a file named pwned.
  const std::string odd = "/tmp/a folder/$(touch pwned); x.txt";
  auto a = client_->invoke("main", "open", {{"target", odd}});
  ASSERT_TRUE(a && a->resolved) << (a ? a->error : a.error());
  // A target starting with a dash could be read as an option by the opener. It is rejected, and
  // the expected log below has no line for it.
  a = client_->invoke("main", "open", {{"target", "--help"}});
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->resolved);

  // Pages may open web addresses only.
  a = client_->invoke("main", "shell.open", {{"path", "file:///etc/passwd"}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->error, "shell.open only opens http, https, mailto and tel addresses");
  a = client_->invoke("main", "shell.open", {{"path", "https://example.com/x"}});
  ASSERT_TRUE(a && a->resolved);

  auto openings = client_->openings();
  ASSERT_TRUE(openings);
  // The rejected --help is recorded with ok false, but the file address refused by shell.open
  // leaves no record, so four calls give three openings.
  ASSERT_EQ(openings->size(), 3u);
  EXPECT_EQ((*openings)[0], Json({{"target", odd}, {"ok", true}}));
  EXPECT_EQ((*openings)[1]["ok"], false);
  EXPECT_EQ((*openings)[2]["target"], "https://example.com/x");

  std::string want = "1\n" + odd + "\n1\nhttps://example.com/x\n";
  // The opener is a process of its own and may write after the command has answered. The
  // comparison is repeated below so that a timeout prints the actual text.
  vtr::test::wait_until([&] { return read_file(log) == want; });
  EXPECT_EQ(read_file(log), want);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));
}

TEST_F(DemoApp, RestartStartsTheSameProgramAgainAndEndsWithZero) {
  // The call never answers: the process ends under it.
  auto a = client_->request({{"op", "invoke"}, {"window", "main"}, {"command", "relaunch"}}, 5s);
  EXPECT_FALSE(a);
  // Waiting for the first process to end before connecting makes sure that the answer comes from
  // its successor on the same socket path.
  auto st = app_.wait_for(vtr::process::Clock::now() + 30s);
  ASSERT_TRUE(st && *st);
  EXPECT_TRUE((*st)->success());

  auto again = Client::connect(socket_);
  ASSERT_TRUE(again) << again.error();
  auto ws = again->windows();
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->size(), 2u);
  client_.emplace(std::move(*again));  // TearDown asks the new instance to exit
  // app_ still stands for the first process, so a wait on it could not cover the new instance;
  // that one is asked to exit here through the driver.
  auto exit = client_->run_event("exit_requested", {{"code", 0}});
  ASSERT_TRUE(exit);
  client_.reset();
}

}  // namespace
