// The hand-over on a headless application run in this process, observed through its driver.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/json/json.hpp"
#include "desktop/handover/handover.hpp"
#include "desktop/handover/scripts.hpp"
#include "tests/drivers/driver_client.hpp"
#include "tests/fakes/http/fake_server.hpp"

namespace {

using namespace std::chrono_literals;
using vtr::fakes::FakeHttpServer;
using vtr::handover::ConnectionReport;
using webview::driver::Json;

const std::string kSplash = "veltrane://localhost/index.html";
const std::string kOffline = "veltrane://localhost/offline.html";
const std::string kPage = "<!doctype html><html><body>console</body></html>";

// A missing or unreadable file gives an empty string, so a status file that was never written
// fails the comparison in a case instead of throwing.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each case calls start() itself, because the window set differs between cases. The application
// loop runs on loop_, the case calls the hand-over functions from the test thread, and the results
// are read back through client_.
class Handover : public ::testing::Test {
 protected:
  void SetUp() override { open_scratch(); }
  void TearDown() override { close_scratch(); }

  void open_scratch() {
    // A writable array, since mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/vtr-handover-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Read by the data-folder lookup; set before any thread of the test starts.
    ::setenv("VELTRANE_DATA_DIR", (dir_ / "data").c_str(), 1);
    // console_ outlives a renewal: the routes are registered on the same server again, and its
    // origin stays the same.
    console_.on("GET", "/", vtr::fakes::text_reply(200, kPage, "text/html"));
    console_.on("GET", "/down", vtr::fakes::text_reply(503, "busy", "text/html"));
  }

  // The order matters: exit ends run(), the join waits for the loop thread, and the folder goes
  // last because the driver socket and the status file lie in it. The two checks cover a case that
  // never started an application and a TearDown that follows a renewal, when the thread is already
  // joined.
  void close_scratch() {
    if (app_) app_->exit(0);
    if (loop_.joinable()) loop_.join();
    client_.reset();
    std::filesystem::remove_all(dir_);
  }
  // A fresh application and folder for the next launch of a case that launches several times.
  void renew_scratch() {
    close_scratch();
    open_scratch();
  }

  // Runs an application with `main` on the splash page (unless left out) and a hidden `setup`.
  void start(bool with_main = true) {
    webview::AppConfig config;
    config.product_name = "test";
    config.identifier = "test.handover";
    if (with_main) {
      webview::WindowConfig main;
      main.label = "main";
      // Main starts without focus, so a case that later finds it focused knows the hand-over did
      // it.
      main.focused = false;
      config.windows.push_back(main);
    }
    webview::WindowConfig setup;
    setup.label = "setup";
    setup.url = "setup.html";
    setup.visible = false;
    config.windows.push_back(setup);
    // The socket lies in the scratch folder, so each launch gets a path of its own.
    config.driver_socket = (dir_ / "driver.sock").string();
    auto app = webview::App::create(config);
    ASSERT_TRUE(app) << app.error();
    app_.emplace(*app);
    auto hooks = std::make_shared<vtr::handover::Hooks>();
    // Records the script with the window's label in place of installing it, which is why cases
    // compare init_scripts() and not the window's own record. The lock allows the hook to run on
    // another thread than the case that reads the list.
    hooks->set_main_init_script = [this](const webview::Window& w, const std::string& script) {
      std::lock_guard lock(mu_);
      init_scripts_.push_back(w.label() + ":" + script);
    };
    // Read when the hook is called, not when it is built, so a case may still set the flag after
    // start().
    hooks->setup_needed = [this] { return setup_needed_.load(); };
    // Pauses this short let all the guard runs finish within the few seconds a case waits for
    // them.
    hooks->guard_short_pause = 1ms;
    hooks->guard_long_pause = 1ms;
    hooks_ = hooks;
    // The thread runs its own copy of the handle; exit(0) on app_ still ends this run(), which the
    // join in close_scratch depends on.
    loop_ = std::thread([app = *app_]() mutable { app.run(); });
    auto c = webview::driver::Client::connect(*config.driver_socket);
    ASSERT_TRUE(c) << c.error();
    client_.emplace(std::move(*c));
  }

  // A failed request is recorded as a test failure and gives a null value, so the case can go on
  // to its other checks.
  Json window(const std::string& label) {
    auto w = client_->window(label);
    EXPECT_TRUE(w) << w.error();
    return w ? *w : Json();
  }

  // Guard runs repeat on their own timing and can land between any two other scripts. Leaving them
  // out keeps exact comparisons of the remaining scripts stable.
  std::vector<std::string> scripts_except_guards() {
    std::vector<std::string> out;
    const std::string guard = vtr::handover::page_guard_script();
    const Json scripts = window("main")["scripts"];
    for (const auto& s : scripts) {
      if (s.get<std::string>() != guard) out.push_back(s.get<std::string>());
    }
    return out;
  }

  std::size_t guard_runs() {
    std::size_t n = 0;
    const Json scripts = window("main")["scripts"];
    // Each comparison adds 0 or 1 to the count.
    for (const auto& s : scripts) n += s.get<std::string>() == vtr::handover::page_guard_script();
    return n;
  }

  std::vector<std::string> init_scripts() {
    std::lock_guard lock(mu_);
    return init_scripts_;
  }

  Json events_named(const std::string& name) {
    Json out = Json::array();
    auto all = client_->events();
    EXPECT_TRUE(all) << all.error();
    for (const auto& e : *all)
      if (e["event"] == name) out.push_back(e);
    return out;
  }

  std::string status_file() { return read(dir_ / "data" / "connection-status.json"); }

  // Calls the hand-over directly on the test thread. The gateway and bridge addresses must stay
  // equal to those in payload(), from which the cases build the scripts they expect.
  ConnectionReport show(const std::string& console, const std::string& mode, const std::string& token = "br_tok") {
    return vtr::handover::show_main_with(*app_, hooks_, console, "https://gateway.test", "http://127.0.0.1:3511", token, mode);
  }

  static vtr::handover::WindowPayload payload(const std::string& mode, const std::string& token = "br_tok") {
    return {mode, "https://gateway.test", "http://127.0.0.1:3511", token};
  }

  std::filesystem::path dir_;
  FakeHttpServer console_;
  std::optional<webview::App> app_;
  std::thread loop_;
  std::optional<webview::driver::Client> client_;
  std::mutex mu_;
  // Guarded by mu_. It is not cleared by a renewal, so entries of an earlier launch in the same
  // case would still be here.
  std::vector<std::string> init_scripts_;
  std::atomic<bool> setup_needed_{false};
  vtr::handover::SharedHooks hooks_;
};

TEST_F(Handover, ConnectedConsoleConfiguresTheSplashPageAndGuardsIt) {
  start();
  setup_needed_ = true;
  const std::string console = console_.origin();
  EXPECT_EQ(show(console, "hosted"), (ConnectionReport{true, "connected", 200}));
  EXPECT_TRUE(std::regex_match(status_file(),
                               std::regex(R"(\{"checked_at":\d+,"code":"connected","connected":true,"http_status":200\})")))
      << status_file();

  Json main = window("main");
  EXPECT_EQ(main["navigations"], Json::array({kSplash}));
  EXPECT_EQ(scripts_except_guards(), std::vector<std::string>{*vtr::handover::configuration_script(console, payload("hosted"))});
  EXPECT_EQ(init_scripts(), std::vector<std::string>{"main:" + *vtr::handover::payload_init_script(console, payload("hosted"))});
  EXPECT_EQ(main["visible"], true);
  // The setup window comes last, so it holds the focus.
  EXPECT_EQ(window("setup")["visible"], true);
  EXPECT_EQ(window("setup")["focused"], true);

  // Waits up to 5 s (500 times 10 ms) for the 50th run, then 50 ms more. With pauses of 1 ms a
  // 51st run would show up in that time, so the check proves the guards stop as well as start.
  for (int i = 0; i < 500 && guard_runs() < 50; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(guard_runs(), 50u);
}

TEST_F(Handover, PayloadIsCompactWithSortedKeys) {
  // An empty token stays in the payload as an empty string; the key is not dropped.
  EXPECT_EQ(vtr::handover::payload_json(payload("local", "")),
            R"({"bridgeToken":"","bridgeUrl":"http://127.0.0.1:3511","gatewayUrl":"https://gateway.test","mode":"local","version":"0.1.47"})");
}

TEST_F(Handover, MainOnTheConsoleIsConfiguredInPlaceAndAForeignPageGetsNoScript) {
  start();
  auto main = app_->window("main");
  ASSERT_TRUE(main);
  // Local mode: no probe, so the console may have a name no resolver knows.
  const std::string console = "https://console.test";
  // `evaluated` true means the page main is on gets the configuration script in place; false means
  // it gets none and main is sent to the console.
  struct Case {
    std::string current;
    bool evaluated;
  };
  // The match is on the whole origin, not on a text prefix. Port 443 is the https default, so
  // naming it changes nothing, and the application's own offline page is accepted too. A longer
  // host name, another scheme, port 8443, or the console's address inside a path each make the
  // page foreign.
  const Case cases[] = {
      {"https://console.test/deep/page", true},
      {"https://console.test:443/", true},
      {"http://veltrane.localhost/offline.html", true},
      {"https://console.test.evil.net/", false},
      {"http://console.test/", false},
      {"https://console.test:8443/", false},
      {"https://evil.net/https://console.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    ASSERT_TRUE(main->navigate(c.current));
    // Main stays open through the loop, so each case checks the growth of the script list and not
    // its total.
    const std::size_t before = scripts_except_guards().size();
    EXPECT_TRUE(show(console, "local").connected);
    Json navigations = window("main")["navigations"];
    if (c.evaluated) {
      EXPECT_EQ(scripts_except_guards().size(), before + 1);
      EXPECT_NE(navigations.back(), console);
    } else {
      EXPECT_EQ(scripts_except_guards().size(), before);
      // The console was given without a path; the recorded address has the root slash.
      EXPECT_EQ(navigations.back(), console + "/");
    }
  }
}

TEST_F(Handover, UnreachableConsoleShowsTheOfflinePageOnce) {
  start();
  const std::string down = console_.url("/down");
  EXPECT_EQ(show(down, "hosted"), (ConnectionReport{false, "service_unavailable", 503}));
  EXPECT_TRUE(std::regex_match(
      status_file(), std::regex(R"(\{"checked_at":\d+,"code":"service_unavailable","connected":false,"http_status":503\})")));
  Json main = window("main");
  EXPECT_EQ(main["navigations"], Json::array({kSplash, kOffline}));
  EXPECT_EQ(main["focused"], true);
  EXPECT_TRUE(scripts_except_guards().empty());
  EXPECT_TRUE(init_scripts().empty());

  // Already offline: neither a reload nor a raise.
  ASSERT_TRUE(app_->window("main")->hide());
  EXPECT_FALSE(show(down, "hosted").connected);
  main = window("main");
  EXPECT_EQ(main["navigations"], Json::array({kSplash, kOffline}));
  EXPECT_EQ(main["visible"], false);
  // Long enough for guard pauses of 1 ms to have led to a run, had any been scheduled.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(guard_runs(), 0u);
}

TEST_F(Handover, LocalModeCountsAsConnectedWithoutARequest) {
  start();
  // /down answers 503 when asked, so the 200 in this report cannot come from a probe. The empty
  // request list confirms it.
  EXPECT_EQ(show(console_.url("/down"), "local", ""), (ConnectionReport{true, "connected", 200}));
  EXPECT_TRUE(console_.requests().empty());
  EXPECT_TRUE(std::regex_match(status_file(),
                               std::regex(R"(\{"checked_at":\d+,"code":"connected","connected":true,"http_status":200\})")));
  EXPECT_EQ(scripts_except_guards().size(), 1u);
}

TEST_F(Handover, WithoutMainTheReportIsStillMadeAndSetupOffered) {
  start(false);
  setup_needed_ = true;
  EXPECT_TRUE(show(console_.origin(), "hosted").connected);
  // The script hook is for main, so without that window it is not called even though the console
  // is connected.
  EXPECT_TRUE(init_scripts().empty());
  EXPECT_EQ(window("setup")["visible"], true);
  EXPECT_FALSE(status_file().empty());
}

TEST_F(Handover, SplashErrorIsWrittenAndMainShownWithoutFocus) {
  start();
  // Hidden first, so that its being visible afterwards is the work of show_splash_error.
  ASSERT_TRUE(app_->window("main")->hide());
  vtr::handover::show_splash_error(*app_, "port \"3500\" taken\n");
  Json main = window("main");
  // The scripts are read unfiltered here, so this also shows that no guard ran. The expected text
  // comes from the same script builder: the check is that the message reaches the page unchanged,
  // not how it is escaped.
  EXPECT_EQ(main["scripts"], Json::array({vtr::handover::splash_error_script("port \"3500\" taken\n")}));
  EXPECT_EQ(main["visible"], true);
  EXPECT_EQ(main["focused"], false);
}

// A default Status is a successful start; a case passes vtr::err for a failed one.
struct FakeRuntime {
  vtr::Status start = {};
  std::string console, mode = "local";
  vtr::handover::Runtime view() const {
    // The lambdas hold copies, so the view stays valid after the temporary FakeRuntime it was made
    // from is gone. Their order must follow the members of Runtime, as they are matched by
    // position.
    return {[s = start] { return s; },
            [c = console] { return c; },
            [] { return std::string("https://gateway.test"); },
            [] { return std::string("http://127.0.0.1:3511"); },
            [] { return std::string("br_tok"); },
            [m = mode] { return m; }};
  }
};

TEST_F(Handover, GoodStartTellsThePagesHandsOverAndReconnects) {
  start();
  int reconnects = 0;
  vtr::handover::start_services(*app_, FakeRuntime{{}, console_.origin(), "hosted"}.view(), [&] { ++reconnects; },
                                hooks_);
  // Checked without waiting: start_services has called back by the time it returns.
  EXPECT_EQ(reconnects, 1);
  Json ready = events_named("backend-ready");
  ASSERT_EQ(ready.size(), 2u);  // one per window
  EXPECT_EQ(ready[0]["payload"], "https://gateway.test");
  EXPECT_EQ(scripts_except_guards(), std::vector<std::string>{*vtr::handover::configuration_script(console_.origin(), payload("hosted"))});
}

TEST_F(Handover, FailedStartFallsBackToALocalConsoleOnHealthOrRoot) {
  FakeHttpServer health_only, root_only, neither;
  health_only.on("GET", "/api/health", vtr::fakes::text_reply(200, "ok"));
  // A health path that answers 500 does not rule the local console out; its root page is tried as
  // well.
  root_only.on("GET", "/api/health", vtr::fakes::text_reply(500, "no"));
  root_only.on("GET", "/", vtr::fakes::text_reply(200, "ok"));
  for (auto* local : {&health_only, &root_only}) {
    SCOPED_TRACE(local->origin());
    start();
    int reconnects = 0;
    vtr::handover::Fallback fallback{local->origin(), "http://127.0.0.1:3200", "http://127.0.0.1:3500"};
    // The runtime's console, "unused", must not turn up in the scripts: after a failed start the
    // addresses come from the fallback.
    vtr::handover::start_services(*app_, FakeRuntime{vtr::err(std::string("bridge failed")), "unused"}.view(),
                                  [&] { ++reconnects; }, hooks_, fallback);
    EXPECT_EQ(reconnects, 0);
    Json error = events_named("backend-error");
    ASSERT_FALSE(error.empty());
    EXPECT_EQ(error[0]["payload"], "bridge failed");
    // The token is empty although the runtime offers br_tok, because its bridge did not start.
    vtr::handover::WindowPayload expected{"local", "http://127.0.0.1:3200", "http://127.0.0.1:3500", ""};
    // The order is part of the check: the error is written on the splash page first, then the
    // local console's configuration.
    EXPECT_EQ(scripts_except_guards(),
              (std::vector<std::string>{vtr::handover::splash_error_script("bridge failed"),
                                        *vtr::handover::configuration_script(local->origin(), expected)}));
    EXPECT_EQ(window("main")["navigations"], Json::array({kSplash}));
    // Needed before the next start(): assigning to loop_ while it is still joinable would
    // terminate the program, and the events of this launch would mix with the next.
    renew_scratch();
  }
}

}  // namespace
