// The demo program on the real web view: pages, the page channel, events, menus, tray and
// notifications as WebKit, GTK and the session bus see them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "common/process/process.hpp"
#include "tests/drivers/driver_client.hpp"
#include "tests/support/support.hpp"

namespace {

using webview::driver::Client;
using webview::driver::Json;
using namespace std::chrono_literals;

struct Demo {
  explicit Demo(const std::string& dir, bool gtk) : socket(dir + (gtk ? "/gtk.sock" : "/headless.sock")) {
    vtr::process::Command cmd(std::string(VTR_BIN_DIR) + "/webview_demo_app");
    cmd.set_env("XDG_RUNTIME_DIR", dir).set_env("XDG_CONFIG_HOME", dir + "/config").set_env("VELTRANE_DRIVER_SOCKET", socket);
    if (!gtk) cmd.unset_env("VELTRANE_TEST_WEBVIEW");
    // Each instance its own single-instance socket.
    cmd.set_env("XDG_RUNTIME_DIR", dir + (gtk ? "/gtk" : "/headless"));
    std::filesystem::create_directories(dir + (gtk ? "/gtk" : "/headless"));
    auto child = vtr::process::spawn(cmd);
    if (!child) throw std::runtime_error(child.error());
    app = std::move(*child);
    auto c = Client::connect(socket);
    if (!c) throw std::runtime_error(c.error());
    client.emplace(std::move(*c));
  }
  ~Demo() {
    if (client) (void)client->run_event("exit_requested", {{"code", 0}});
    client.reset();
    if (app.pid() > 0) {
      auto st = app.wait_for(vtr::process::Clock::now() + 10s);
      if (!st || !*st) vtr::process::terminate_group(app);
    }
  }
  std::string socket;
  vtr::process::Child app;
  std::optional<Client> client;
};

class GtkDemo : public ::testing::Test {
 protected:
  void SetUp() override { demo_.emplace(tmp_.str(), true); }
  void TearDown() override { demo_.reset(); }

  Client& client() { return *demo_->client; }

  // The script's JSON value, run as an async function in the window's top document.
  Json eval(const std::string& script, const std::string& window = "main") {
    auto r = client().page_eval(window, script, 15s);
    EXPECT_TRUE(r) << script << ": " << (r ? "" : r.error());
    return r ? *r : Json();
  }
  // The value once it reads `want`, asked again while a document is being replaced.
  Json eval_when(const std::string& script, const Json& want, const std::string& window = "main") {
    auto r = client().page_eval_when(window, script, want);
    return r ? *r : Json(r.error());
  }

  // Waits until the window's own page (not the blank document a new view starts with) has loaded.
  void wait_for_page(const std::string& window = "main") {
    ASSERT_EQ(eval_when("return location.protocol === 'veltrane:' && document.readyState === 'complete'", true, window),
              true);
  }

  vtr::test::TempDir tmp_{"webview-gtk"};
  std::optional<Demo> demo_;
};

TEST_F(GtkDemo, PageCallsTakeTheChannelAndOnlyKeyedMessagesRunCode) {
  wait_for_page();
  struct Case {
    const char* script;
    Json want;
  };
  const Case cases[] = {
      {"return await __VELTRANE__.invoke('echo', {a: [1, 'x']})", Json{{"a", {1, "x"}}}},
      {"return await __VELTRANE__.invoke('secret').catch(e => 'rejected: ' + e)",
       "rejected: Command secret not allowed by ACL"},
      {"return await __VELTRANE__.invoke('fail').catch(e => 'rejected: ' + e)", "rejected: it failed"},
      {"return await __VELTRANE__.invoke('slow_echo', {n: 2})", Json{{"args", {{"n", 2}}}, {"window", "main"}, {"own_page", true}}},
      {"return [typeof __VELTRANE__, location.href]", Json{"object", "veltrane://localhost/index.html"}},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.script), c.want) << c.script;

  // A raw post without the page object's key reaches no command.
  eval(R"(webkit.messageHandlers.veltrane.postMessage(JSON.stringify(
            {id: 900, command: "notify_me", args: {title: "forged"}})))");
  eval("return await __VELTRANE__.invoke('echo')");  // behind the forged message
  auto n = client().notifications();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, Json::array());

  auto bad = client().page_eval("main", "throw new Error('boom')");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("boom"), std::string::npos) << bad.error();

  // A script the page never settles is answered at its bound, and the connection goes on.
  auto never = client().page_eval("main", "return await new Promise(() => {})", 300ms);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error(), "the script did not answer in time");
  EXPECT_EQ(eval("return 1 + 1"), 2);
}

TEST_F(GtkDemo, EventsAndAnswersGoOnlyToTheDocumentThatAsked) {
  wait_for_page();
  // A listener on the real page gets the payload in its built order.
  EXPECT_EQ(eval(R"(window.seen = [];
                    await __VELTRANE__.listen("ordered", e => window.seen.push(JSON.stringify(e.payload)));
                    await __VELTRANE__.invoke("emit_ordered");
                    await new Promise(r => setTimeout(r, 0));
                    return window.seen)"),
            Json::array({R"({"zeta":1,"alpha":2})"}));

  // A slow answer for this page must not settle the next page's call with the same id.
  eval("__VELTRANE__.invoke('wait_echo', {ms: 700, from: 'old page'}); return null");
  auto nav = client().request({{"op", "navigate"}, {"window", "main"}, {"url", "other.html"}});
  ASSERT_TRUE(nav) << nav.error();
  EXPECT_EQ(eval("return location.href"), "veltrane://localhost/other.html");
  Json got = eval(R"(const calls = [];
                     for (let i = 0; i < 6; i++) calls.push(__VELTRANE__.invoke('wait_echo', {ms: 1500, from: 'new ' + i}));
                     return (await Promise.all(calls)).map(v => v.from))");
  EXPECT_EQ(got, Json::array({"new 0", "new 1", "new 2", "new 3", "new 4", "new 5"}));
  auto w = client().window("main");
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ((*w)["listeners"], Json::object());
}

// The web processes below a program: descendants whose program is WebKit's web process.
int web_processes(int root) {
  std::map<int, int> parent;
  std::map<int, std::string> comm;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = vtr::test::read_file(e.path() / "stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (state == 'Z') continue;
    parent[std::stoi(name)] = ppid;
    comm[std::stoi(name)] = stat.substr(open + 1, close - open - 1);
  }
  int n = 0;
  for (const auto& [pid, name] : comm) {
    if (name != "WebKitWebProces") continue;
    for (int p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0)
      if (p == root) {
        ++n;
        break;
      }
  }
  return n;
}

TEST_F(GtkDemo, WindowsBesideMainShareOneWebProcessEachWithItsOwnChannel) {
  wait_for_page();
  wait_for_page("second");
  EXPECT_EQ(eval("return await __VELTRANE__.invoke('open_window', {label: 'third', url: 'other.html'})"), nullptr);
  wait_for_page("third");
  // Three windows with pages loaded, in two web processes: main's, and one for the others.
  EXPECT_EQ(web_processes(demo_->app.pid()), 2);

  // Each window still answers to its own grants and its own key.
  struct Case {
    const char* window;
    const char* script;
    Json want;
  };
  const Case cases[] = {
      {"second", "return await __VELTRANE__.invoke('echo', {w: 2})", Json{{"w", 2}}},
      {"third", "return await __VELTRANE__.invoke('echo', {w: 3}).catch(e => 'rejected: ' + e)",
       "rejected: Command echo not allowed by ACL"},
      {"second", "return await __VELTRANE__.invoke('notify_me', {title: 't'}).catch(e => 'rejected: ' + e)",
       "rejected: Command notify_me not allowed by ACL"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.script, c.window), c.want) << c.window << ": " << c.script;

  // A raw post without the key, from a window that shares the process, runs nothing.
  eval(R"(webkit.messageHandlers.veltrane.postMessage(JSON.stringify(
            {id: 900, command: "open_window", args: {label: "forged"}})); return null)", "second");
  EXPECT_EQ(eval("return await __VELTRANE__.invoke('echo', {after: 1})", "second"), (Json{{"after", 1}}));
  EXPECT_FALSE(client().window("forged"));

  // A document off the own origin in a shared window gets no page object.
  ASSERT_TRUE(client().request({{"op", "navigate"}, {"window", "third"}, {"url", "data:text/html,<p>elsewhere</p>"}}));
  EXPECT_EQ(eval_when("return [location.protocol, typeof __VELTRANE__]", Json{"data:", "undefined"}, "third"),
            (Json{"data:", "undefined"}));
}

TEST_F(GtkDemo, HttpFormOfTheOwnOriginEndsOnTheCustomScheme) {
  for (const char* url : {"http://veltrane.localhost/other.html", "http://veltrane.localhost/other.html?q=1"}) {
    auto nav = client().request({{"op", "navigate"}, {"window", "main"}, {"url", url}});
    ASSERT_TRUE(nav) << nav.error();
    std::string want = std::string("veltrane://localhost/other.html") + (std::string(url).find('?') != std::string::npos ? "?q=1" : "");
    EXPECT_EQ(eval_when("return location.href", want), want);
    auto w = client().window_when("main", "url", want);
    ASSERT_TRUE(w);
    EXPECT_EQ((*w)["url"], want);
  }
  // A page's own link to the http form is turned as well.
  eval("location.assign('http://veltrane.localhost/index.html'); return null", "main");
  EXPECT_EQ(eval_when("return location.href", "veltrane://localhost/index.html"), "veltrane://localhost/index.html");
  EXPECT_EQ(client().window_when("main", "url", "veltrane://localhost/index.html")->value("url", ""),
            "veltrane://localhost/index.html");
}

TEST_F(GtkDemo, AnEvalWhoseDocumentGoesIsAnsweredAndTheConnectionGoesOn) {
  wait_for_page();
  // The script's own navigation replaces the document before its promise settles.
  auto gone = client().page_eval(
      "main", "location.assign('other.html'); return await new Promise(() => {})", 60s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "the document was replaced");
  EXPECT_EQ(eval_when("return location.href", "veltrane://localhost/other.html"), "veltrane://localhost/other.html");
}

TEST_F(GtkDemo, MenusAndTrayMatchTheHeadlessModelsAndClicksGoThroughTheWidgets) {
  Demo headless(tmp_.str(), false);
  auto want = headless.client->request({{"op", "menus"}});
  auto got = client().request({{"op", "menus"}});
  ASSERT_TRUE(want && got);
  EXPECT_EQ(*got, *want);

  wait_for_page();
  // Closing main is prevented by the program, which hides it; the tray's "show" brings it back.
  auto closed = client().close("main");
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_FALSE(*closed);
  EXPECT_EQ(eval_when("return document.visibilityState", "hidden"), "hidden");
  ASSERT_TRUE(client().request({{"op", "tray_click"}, {"item", "show"}}));
  EXPECT_EQ(eval_when("return document.visibilityState", "visible"), "visible");
  auto w = client().window_when("main", "visible", true);
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)["visible"], true);

  struct Case {
    const char* op;
    const char* item;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"tray_click", "about", "tray entry `about` is disabled"},
      {"menu_click", "app-demo", ""},
      {"menu_click", "predefined:copy", ""},
  };
  for (const auto& c : cases) {
    auto r = client().request({{"op", c.op}, {"item", c.item}});
    if (*c.error) {
      ASSERT_FALSE(r) << c.item;
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r) << c.item << ": " << r.error();
    }
  }
  // "Quit" in the tray reaches the program, which exits.
  ASSERT_TRUE(client().request({{"op", "tray_click"}, {"item", "quit"}}));
  auto st = demo_->app.wait_for(vtr::process::Clock::now() + 30s);
  ASSERT_TRUE(st && *st);
  demo_->client.reset();
}

// The application menu's About shows the configured logo as it is (no larger than a dialog's
// icon), not an icon looked up in a theme.
TEST_F(GtkDemo, AboutShowsTheConfiguredLogo) {
  wait_for_page();
  auto none = client().request({{"op", "dialogs"}});
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, Json::array());
  const std::string png = vtr::test::read_file(std::string(VTR_SOURCE_DIR) + "/tests/platform/webview/demo_pages/logo.png");
  ASSERT_GE(png.size(), 24u);
  auto be32 = [&](std::size_t at) {
    return int(static_cast<unsigned char>(png[at])) << 24 | int(static_cast<unsigned char>(png[at + 1])) << 16 |
           int(static_cast<unsigned char>(png[at + 2])) << 8 | int(static_cast<unsigned char>(png[at + 3]));
  };
  const Json want = Json::array({{{"kind", "about"},
                                  {"visible", true},
                                  {"program_name", "Demo"},
                                  {"version", "1.2.3"},
                                  {"logo", {{"width", be32(16)}, {"height", be32(20)}}}}});
  ASSERT_TRUE(client().request({{"op", "menu_click"}, {"item", "predefined:about"}}));
  Json dialogs;
  EXPECT_TRUE(vtr::test::wait_until([&] {
    auto d = client().request({{"op", "dialogs"}});
    dialogs = d ? *d : Json(d.error());
    return dialogs == want;
  })) << dialogs.dump() << " wanted " << want.dump();
}

TEST_F(GtkDemo, NotificationsReachTheSessionsServerOrAnswerItsAbsence) {
  auto call = [&] {
    return client().invoke("main", "notify_me", {{"title", "Build done"}, {"body", "All green ✓"}}, std::nullopt, 30s);
  };
  auto missing = call();
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(missing->resolved);
  EXPECT_NE(missing->error.find("org.freedesktop.Notifications"), std::string::npos) << missing->error;

  const std::string record = tmp_.str() + "/notify.jsonl";
  vtr::process::Command fake(VTR_SYSTEM_PYTHON, {std::string(VTR_SOURCE_DIR) + "/tests/fakes/dbus/notifications.py", record});
  int out = ::open((tmp_.str() + "/fake.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  fake.set_stdout(out).new_process_group();
  auto server = vtr::process::spawn(fake);
  ::close(out);
  ASSERT_TRUE(server) << server.error();
  ASSERT_TRUE(vtr::test::wait_until([&] { return vtr::test::read_file(tmp_.str() + "/fake.out") == "ready\n"; }, 30s));

  auto shown = call();
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_TRUE(shown->resolved) << shown->error;
  auto lines = vtr::test::read_file(record);
  ASSERT_FALSE(lines.empty());
  Json got = Json::parse(lines.substr(0, lines.find('\n')));
  EXPECT_EQ(got["summary"], "Build done");
  EXPECT_EQ(got["body"], "All green ✓");
  vtr::process::terminate_group(*server);
}

}  // namespace
