/*
 * Drives the Dispatcher end to end: an invocation goes in, and the answer is caught through a
 * Reply callback and a future. The tests pin the order of the stages, which is reading arguments,
 * then the window gate, then the state a row needs, then the body. They also cover which thread a
 * body runs on, how failures become error texts, and what set_body refuses. The last part tests
 * the two gate functions directly. Each fixture test starts with a new application and dispatcher,
 * so bodies and state installed in one do not reach the next.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/sync/panic.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/commands/gates.hpp"
#include "tests/support/support.hpp"

namespace {

using nlohmann::json;
using namespace vtr::commands;
using vtr::commands::kAccountOriginDenied;
using vtr::commands::kUpdateLocationUnavailable;
using vtr::commands::kUpdateWindowDenied;
using namespace std::chrono_literals;

constexpr const char* kOwn = "veltrane://localhost/index.html";

// One caught answer. `value` stays null for a rejection and `error` stays empty for a success;
// `thread` is the thread that called the reply, which tells inline bodies from pooled ones.
struct Answer {
  bool resolved = false;
  json value;
  std::string error;
  std::thread::id thread;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // Creation can fail, so the application is held in an optional and filled here. A fatal failure
  // in SetUp keeps the test body from running, so tests may use `*app_` unchecked.
  void SetUp() override {
    auto app = webview::App::create({});
    ASSERT_TRUE(app) << app.error();
    app_.emplace(*app);
  }

  // Dispatches and waits for the answer; nothing when the name was not handled.
  std::optional<Answer> call(const std::string& command, json args = json::object(), std::string window = "main",
                             std::string url = kOwn) {
    webview::Invocation inv{command, std::move(args), std::move(window), std::move(url), false, {}};
    // The callback shares ownership of the promise because the reply may come from another thread;
    // the promise then lives as long as either side still holds it.
    auto done = std::make_shared<std::promise<Answer>>();
    webview::Reply reply([done](webview::CommandResult r) {
      Answer a;
      a.thread = std::this_thread::get_id();
      a.resolved = r.ok();
      if (r) a.value = *r;
      else a.error = r.error();
      // A promise accepts one value, so a second answer to the same invocation would throw
      // std::future_error here.
      done->set_value(a);
    });
    auto fut = done->get_future();
    // False means the name was not handled, which is different from a refusal: a refused command
    // is handled and gives an Answer with an error. Tests rely on this to tell the two apart.
    if (!dispatcher_.dispatch(*app_, inv, reply)) return std::nullopt;
    EXPECT_EQ(fut.wait_for(5s), std::future_status::ready) << command;
    return fut.get();
  }

  std::optional<webview::App> app_;
  // Declared after `app_`, so it is destroyed first, while the application still exists.
  Dispatcher dispatcher_;
};

TEST_F(DispatcherTest, UnknownNamesAreNotHandled) {
  EXPECT_FALSE(call("no_such_command"));
  EXPECT_FALSE(call("Is_Desktop"));
}

// These two commands answer without set_body having been called. A command with nothing to return
// resolves with null, so success has to be read from `resolved`, not from the value.
TEST_F(DispatcherTest, InlineBodies) {
  auto a = call("is_desktop");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->resolved);
  EXPECT_EQ(a->value, true);

  auto n = call("notify", {{"title", "T"}, {"body", "B"}});
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->resolved) << n->error;
  EXPECT_EQ(n->value, nullptr);
}

// A command that is in the table but has no body installed must reject with its own name in the
// text. Resolving instead would let a page believe that, for example, an install had happened.
TEST_F(DispatcherTest, BodiesNotBuiltYetAreNeverReportedAsDone) {
  for (const char* name : {"list_agent_sessions", "install_docker", "app_version"}) {
    auto a = call(name);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->resolved) << name;
    EXPECT_EQ(a->error, std::string("not available yet: ") + name);
  }
}

// Each row is stopped at one stage, and the error text shows which. Since no body is installed,
// "not available yet" means that the arguments and the gate were both passed.
TEST_F(DispatcherTest, ArgumentsAreReadBeforeTheGateAndTheGateBeforeTheBody) {
  struct Case {
    const char* command;
    json args;
    const char* window;
    const char* url;
    std::string error;
  };
  // Follow store_passphrase: from `setup` without arguments it reports the missing key, although
  // that window would be refused too, so arguments come first. With the key supplied, the same
  // window gets the gate's refusal. From `main` it reaches the missing body. For check_for_update,
  // an empty URL has its own error, distinct from the one for a wrong page.
  const Case cases[] = {
      {"store_passphrase", json::object(), "setup", kOwn,
       "invalid args `passphrase` for command `store_passphrase`: command store_passphrase missing required key "
       "passphrase"},
      {"store_passphrase", {{"passphrase", "p"}}, "setup", kOwn, kAccountOriginDenied},
      {"load_passphrase", json::object(), "main", "http://127.0.0.1:5173/", kAccountOriginDenied},
      {"store_passphrase", {{"passphrase", "p"}}, "main", kOwn, "not available yet: store_passphrase"},
      {"desktop_auth_sign_out", json::object(), "coach", kOwn, kAccountOriginDenied},
      {"check_for_update", json::object(), "setup", kOwn, kUpdateWindowDenied},
      {"check_for_update", json::object(), "updates", "veltrane://localhost/index.html", kUpdateWindowDenied},
      {"check_for_update", json::object(), "updates", "", kUpdateLocationUnavailable},
      {"check_for_update", json::object(), "updates", "veltrane://localhost/update.html",
       "not available yet: check_for_update"},
      {"install_update", json::object(), "updates", "veltrane://localhost/update.html",
       "invalid args `checkId` for command `install_update`: command install_update missing required key checkId"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args, c.window, c.url);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->resolved);
    EXPECT_EQ(a->error, c.error) << c.command << " from " << c.window << " at " << c.url;
  }
}

TEST_F(DispatcherTest, AsynchronousBodiesAnswerFromThePool) {
  // Atomic because one of the two bodies increments it from another thread.
  std::atomic<int> ran{0};
  dispatcher_.set_body("install_docker", [&](const Call&) -> webview::CommandResult {
    ++ran;
    return json{{"ok", true}};
  });
  dispatcher_.set_body("list_agent_sessions", [&](const Call&) -> webview::CommandResult {
    ++ran;
    return json::array();
  });
  // Both bodies are installed the same way, so the difference in thread comes from the command,
  // not from set_body. The first answers from a thread other than the test's, the second on the
  // calling thread before dispatch returns.
  auto async = call("install_docker");
  auto sync = call("list_agent_sessions");
  ASSERT_TRUE(async && sync);
  EXPECT_EQ(async->value, json({{"ok", true}}));
  EXPECT_NE(async->thread, std::this_thread::get_id());
  EXPECT_EQ(sync->thread, std::this_thread::get_id());
  EXPECT_EQ(ran, 2);
}

// An exception on the pool has no caller to reach, so it must be turned into a rejection or the
// page would wait forever. The text names the command and leaves out the exception's own message.
TEST_F(DispatcherTest, AFailingAsynchronousBodyStillAnswers) {
  dispatcher_.set_body("install_docker", [](const Call&) -> webview::CommandResult {
    throw std::runtime_error("boom");
  });
  auto a = call("install_docker");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->resolved);
  EXPECT_EQ(a->error, "command failed: install_docker");
}

TEST_F(DispatcherTest, BodiesReceiveTheReadArguments) {
  // No lock is needed even if a body runs on another thread: the write happens before the body
  // returns its result, and call() reads the future only after that result is set.
  json seen;
  dispatcher_.set_body("write_zuviri_config", [&](const Call& c) -> webview::CommandResult {
    seen = c.args.all();
    return json("ok");
  });
  dispatcher_.set_body("show_permission_coach", [&](const Call& c) -> webview::CommandResult {
    seen = c.args.all();
    return json("ok");
  });
  auto a = call("write_zuviri_config", {{"baseUrl", "b"}, {"model", "m"}, {"apiKey", "k"}, {"extra", 1}});
  ASSERT_TRUE(a && a->resolved);
  // `extra` is not declared for the command, so it never reaches the body. In the second call the
  // optional `tool` is null and is left out, so that body sees an empty object.
  EXPECT_EQ(seen, json({{"baseUrl", "b"}, {"model", "m"}, {"apiKey", "k"}}));
  auto b = call("show_permission_coach", {{"tool", nullptr}});
  ASSERT_TRUE(b && b->resolved);
  EXPECT_EQ(seen, json::object());
}

// set_body reports wiring mistakes by throwing vtr::Panic at installation, not at the first call.
// The rejected bodies return 2, so the checks at the end would show it if one had replaced the
// first body, which returns 1, or the built-in one, which returns true.
TEST_F(DispatcherTest, AMisWiredBodyFailsAtOnceAndKeepsTheFirstBody) {
  const Body answer_one = [](const Call&) -> webview::CommandResult { return json(1); };
  dispatcher_.set_body("app_version", answer_one);
  struct Case {
    const char* name;
    const char* why;
  };
  const Case cases[] = {
      {"not_a_command", "outside the table"},
      {"App_Version", "names are exact"},
      {"app_version", "a second body"},
      {"is_desktop", "the dispatcher's own body"},
  };
  for (const auto& c : cases)
    EXPECT_THROW(dispatcher_.set_body(c.name, [](const Call&) -> webview::CommandResult { return json(2); }),
                 vtr::Panic)
        << c.why;
  auto version = call("app_version");
  ASSERT_TRUE(version && version->resolved);
  EXPECT_EQ(version->value, 1);
  auto desktop = call("is_desktop");
  ASSERT_TRUE(desktop && desktop->resolved);
  EXPECT_EQ(desktop->value, true);
}

// A row's needs are checked once, after the gate and before the body: without the state the
// body never runs, and the refusal is the one its installer named, or the common one.
TEST_F(DispatcherTest, ARowsNeedsAreMetBeforeItsBodyRuns) {
  // A plain int is enough here only while the commands that use this body run it on the calling
  // thread.
  int ran = 0;
  auto body = [&](const Call&) -> webview::CommandResult {
    ++ran;
    return json(nullptr);
  };
  dispatcher_.set_body("docker_status", body);
  dispatcher_.set_body("set_active_venture", body);
  // The third argument replaces the common "application state is not ready" text for this command
  // alone.
  dispatcher_.set_body("desktop_events_subscribe", body, "stream_unavailable");
  dispatcher_.set_body("list_agent_sessions", body);
  struct Case {
    const char* command;
    json args;
    const char* url;
    std::string error;  // "" when the body runs
  };
  const Case cases[] = {
      {"docker_status", json::object(), kOwn, "application state is not ready for command `docker_status`"},
      {"set_active_venture", {{"ventureId", "v"}}, kOwn,
       "application state is not ready for command `set_active_venture`"},
      // The gate is met first: a page of another origin reads the gate's refusal.
      {"desktop_events_subscribe", {{"id", "a"}, {"path", "/p"}}, "http://127.0.0.1:5173/", kAccountOriginDenied},
      {"desktop_events_subscribe", {{"id", "a"}, {"path", "/p"}}, kOwn, "stream_unavailable"},
      {"list_agent_sessions", json::object(), kOwn, ""},
  };
  for (const auto& c : cases) {
    // Reset per row, so that the count below shows whether this row's body ran: exactly once when
    // no error is expected, and not at all otherwise.
    ran = 0;
    auto a = call(c.command, c.args, "main", c.url);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->error, c.error) << c.command;
    EXPECT_EQ(ran, c.error.empty() ? 1 : 0) << c.command;
  }

  // A default-constructed AppState is enough for set_active_venture but not for docker_status,
  // which is still refused. The check therefore looks at the part of the state a row names, not
  // merely at whether a state is managed.
  auto state = std::make_shared<AppState>();
  ASSERT_TRUE(app_->manage(state));
  ran = 0;
  auto venture = call("set_active_venture", {{"ventureId", "v"}});
  ASSERT_TRUE(venture && venture->resolved) << venture->error;
  EXPECT_EQ(ran, 1);
  auto status = call("docker_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->error, "application state is not ready for command `docker_status`");
}

// A body that reads a part of the state its row does not name is a wiring fault, found on its
// first call.
TEST_F(DispatcherTest, ABodyThatReadsBeyondItsRowFailsLoudly) {
  ASSERT_TRUE(app_->manage(std::make_shared<AppState>()));
  dispatcher_.set_body("set_active_venture", [](const Call& call) -> webview::CommandResult {
    return json(call.supervisor().data_dir().native());
  });
  // The default state meets this row's declared need, so the body starts and only its read of the
  // supervisor panics. This body runs on the calling thread, so the panic leaves dispatch() and
  // reaches the test, unlike an exception thrown on the pool.
  EXPECT_THROW(call("set_active_venture", {{"ventureId", "v"}}), vtr::Panic);
}

// The shutdown service is replaced by one that fails. Its error must come back unchanged as the
// command's answer, and the count shows that shutdown is tried once and not repeated.
TEST_F(DispatcherTest, RelaunchIsAbandonedWhenTheShutdownFails) {
  int stops = 0;
  dispatcher_.services().shutdown = [&](const webview::App&) -> vtr::Status {
    ++stops;
    return vtr::err(std::string("poisoned lock: another task failed inside"));
  };
  auto a = call("relaunch_app");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->error, "poisoned lock: another task failed inside");
  EXPECT_EQ(stops, 1);
}

TEST_F(DispatcherTest, OpenSetupWindowNeedsTheWindow) {
  auto missing = call("open_setup_window");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->error, "Setup window is missing from this build.");
  webview::WindowConfig setup;
  setup.label = "setup";
  // Created hidden, so the visibility check at the end proves that the command showed the window
  // and did not merely find it.
  setup.visible = false;
  ASSERT_TRUE(app_->create_window(setup));
  auto shown = call("open_setup_window");
  ASSERT_TRUE(shown && shown->resolved) << shown->error;
  EXPECT_TRUE(*app_->window("setup")->is_visible());
}

// `account` and `update` are the verdicts expected from the two gates for the same window label
// and page URL.
struct GateCase {
  const char* label;
  const char* url;
  bool account;
  bool update;
};

class Gates : public ::testing::TestWithParam<GateCase> {};

TEST_P(Gates, TrustOnlyTheirWindows) {
  const auto& c = GetParam();
  const char* console = "https://console.example.test";
  EXPECT_EQ(vtr::commands::trusted_account_window(c.label, c.url, console), c.account) << c.label << " " << c.url;
  EXPECT_EQ(vtr::commands::trusted_update_window(c.label, c.url, console), c.update) << c.label << " " << c.url;
}

// Port 443 is the https default, so naming it leaves the origin the same, while 8443 or plain http
// makes another origin. `main` passes both gates on own pages and on the console. `updates` passes
// only the update gate, and only on the own update.html; a query or fragment does not change that,
// and the console's page of the same name is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, Gates,
    ::testing::Values(GateCase{"main", "veltrane://localhost/index.html", true, true},
                      GateCase{"main", "http://veltrane.localhost/offline.html", true, true},
                      GateCase{"main", "https://console.example.test/ventures", true, true},
                      GateCase{"main", "https://console.example.test:443/", true, true},
                      GateCase{"main", "https://console.example.test:8443/", false, false},
                      GateCase{"main", "http://console.example.test/", false, false},
                      GateCase{"main", "https://console.example.test.evil.example/", false, false},
                      GateCase{"main", "https://u:p@console.example.test/", false, false},
                      GateCase{"main", "http://127.0.0.1:3100/", false, false},
                      GateCase{"setup", "veltrane://localhost/setup.html", false, false},
                      GateCase{"updates", "veltrane://localhost/update.html", false, true},
                      GateCase{"updates", "veltrane://localhost/update.html?x#y", false, true},
                      GateCase{"updates", "http://veltrane.localhost/update.html", false, true},
                      GateCase{"updates", "veltrane://localhost/index.html", false, false},
                      GateCase{"updates", "https://console.example.test/update.html", false, false},
                      GateCase{"updates", "not a url", false, false}),
    [](const auto& info) { return vtr::test::case_name({info.param.label, info.param.url}); });

// An empty console origin takes nothing away from the own pages. The second check passes the same
// file URL as page and as origin, so equal text alone must not be enough for trust.
TEST(Gates, AConsoleOriginThatIsNotHttpTrustsOnlyOwnPages) {
  EXPECT_TRUE(vtr::commands::trusted_account_window("main", "veltrane://localhost/index.html", ""));
  EXPECT_FALSE(vtr::commands::trusted_account_window("main", "file:///x", "file:///x"));
}

}  // namespace
