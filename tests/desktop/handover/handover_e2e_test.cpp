// veltrane-desktop with the real bridge runtime and a fake hosted console, from outside.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "common/process/process.hpp"
#include "desktop/handover/scripts.hpp"
#include "tests/drivers/desktop_launcher.hpp"
#include "tests/drivers/driver_client.hpp"
#include "tests/fakes/http/fake_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vtr::fakes::FakeHttpServer;
using webview::driver::Json;

const std::string kSplash = "veltrane://localhost/index.html";
const std::string kOffline = "veltrane://localhost/offline.html";
const std::string kGateway = "http://127.0.0.1:9";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// A local console on its fixed address that answers only "/", not its health path.
class LocalConsole {
 public:
  LocalConsole() {
    // Noted before the answer goes out: a client's next request, sent once it has the answer,
    // is then always noted after it, whichever of the server's threads takes it.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lk(mu_);
      paths_.push_back(req.path);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body>local console</body></html>", "text/html");
    });
    // Another program's test may hold the fixed port for a moment; it is never shared.
    server_.set_socket_options([](int sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    bound_ = wait_until([this] { return server_.bind_to_port("127.0.0.1", 3100); }, 10s);
    if (bound_) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LocalConsole() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }
  std::vector<std::string> paths() {
    std::lock_guard lk(mu_);
    return paths_;
  }

 private:
  httplib::Server server_;
  bool bound_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

class DesktopHandover : public ::testing::Test {
 protected:
  void SetUp() override { open_scratch(); }
  void TearDown() override { close_scratch(); }

  // A fresh scratch home for each launch, so nothing a case reads is left from the one before.
  void open_scratch() {
    desk_.emplace(vtr::test::DesktopOptions{.prefix = "vtr-handover-e2e",
                                            .bridge = vtr::test::Bridge::runtime,
                                            .health_limit = std::chrono::milliseconds(5000),
                                            .gateway = kGateway,
                                            .file_vault = false,
                                            .own_checkout = true});
    dir_ = desk_->dir();
  }
  void close_scratch() {
    client_ = nullptr;
    desk_.reset();
  }
  void renew_scratch() {
    close_scratch();
    open_scratch();
  }

  void launch(const std::string& console,
              const std::string& runtime_bin = std::string(VTR_BIN_DIR) + "/veltrane-runtime") {
    auto cmd = desk_->command();
    cmd.set_env("VELTRANE_TEST_RUNTIME_BIN", runtime_bin).set_env("VELTRANE_TEST_CONSOLE_ORIGIN", console);
    desk_->launch(std::move(cmd));
    if (!HasFatalFailure()) client_ = &desk_->client();
  }

  Json main() {
    auto w = client_->window("main");
    EXPECT_TRUE(w) << w.error();
    return w ? *w : Json();
  }

  Json events() {
    auto e = client_->events();
    EXPECT_TRUE(e) << e.error();
    return e ? *e : Json::array();
  }

  std::string status_file() { return read(dir_ / "data" / "connection-status.json"); }
  bool recorded() { return fs::exists(dir_ / "data" / "connection-status.json") && !status_file().empty(); }

  std::optional<vtr::test::DesktopLauncher> desk_;
  fs::path dir_;
  webview::driver::Client* client_ = nullptr;
};

TEST_F(DesktopHandover, ConnectedConsoleGetsThePayloadAndThePageGuards) {
  FakeHttpServer console;
  console.on("GET", "/", vtr::fakes::text_reply(200, "<html><body>console</body></html>", "text/html"));
  launch(console.origin());
  ASSERT_TRUE(wait_until([&] { return recorded(); }));
  EXPECT_TRUE(std::regex_match(status_file(),
                               std::regex(R"(\{"checked_at":\d+,"code":"connected","connected":true,"http_status":200\})")))
      << status_file();
  const auto probes = console.requests();
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes[0].header("Accept"), "text/html");

  // The configuration script, then the page guards.
  ASSERT_TRUE(wait_until([&] { return main()["scripts"].size() >= 2; }));
  const std::string configure = main()["scripts"][0];
  std::smatch m;
  ASSERT_TRUE(std::regex_search(configure, m, std::regex(R"(window\.__QUORLIN__ = (\{[^}]*\});)"))) << configure;
  const std::string payload = m[1];
  EXPECT_TRUE(std::regex_match(
      payload, std::regex(R"re(\{"bridgeToken":"br_[0-9a-f]{64}","bridgeUrl":"http://127\.0\.0\.1:35(0\d|1\d)",)re"
                          R"re("gatewayUrl":"http://127\.0\.0\.1:9","mode":"hosted","version":"0\.1\.47"\})re")))
      << payload;
  // The headless backend runs no script, so the splash stays in the record; on the real web
  // view the script itself moves main on to the console.
  if (vtr::test::DesktopLauncher::on_gtk()) {
    auto shown = client_->window_when("main", "url", console.url("/"), 60s);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ((*shown)["navigations"], Json::array({kSplash, console.url("/")}));
  } else {
    EXPECT_EQ(main()["navigations"], Json::array({kSplash}));
  }
  EXPECT_EQ(main()["scripts"][1], vtr::handover::page_guard_script());

  // A console document that loads after the hand-over gets the same payload from the
  // per-document script, guarded by the console's exact origin.
  const Json init = main()["init_scripts"];
  ASSERT_EQ(init.size(), 1u) << init.dump();
  const std::string init_script = init[0];
  EXPECT_NE(init_script.find("window.__QUORLIN__ = " + payload + ";"), std::string::npos) << init_script;
  EXPECT_NE(init_script.find("if (location.origin !== \"" + console.origin() + "\") return;"), std::string::npos)
      << init_script;

  EXPECT_TRUE(wait_until([&] {
    for (const auto& e : events())
      if (e["event"] == "backend-ready" && e["payload"] == kGateway) return true;
    return false;
  }));
}

TEST_F(DesktopHandover, UnusableConsolesLeaveMainOnTheOfflinePage) {
  FakeHttpServer elsewhere;
  elsewhere.on("GET", "/", vtr::fakes::text_reply(200, "<html></html>", "text/html"));
  struct Case {
    const char* name;
    vtr::fakes::Reply reply;
    std::string code;
    int status;
  };
  const Case cases[] = {
      {"503", vtr::fakes::text_reply(503, "<html>down</html>", "text/html"), "service_unavailable", 503},
      {"redirect to another origin", vtr::fakes::redirect_reply(302, elsewhere.url("/")), "service_unavailable", 302},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer console;
    console.on("GET", "/", c.reply);
    launch(console.origin());
    ASSERT_TRUE(wait_until([&] { return recorded(); }));
    EXPECT_EQ(status_file().substr(status_file().find(",\"code\"")),
              ",\"code\":\"" + c.code + "\",\"connected\":false,\"http_status\":" + std::to_string(c.status) + "}");
    ASSERT_TRUE(wait_until([&] { return main()["navigations"].size() >= 2; }));
    EXPECT_EQ(main()["navigations"], Json::array({kSplash, kOffline}));
    EXPECT_EQ(main()["scripts"], Json::array());

    // The offline page's retry finds the console still unusable: it answers the report and
    // neither reloads main nor raises it.
    // The real display reports focus a moment after the window maps.
    const Json before = *client_->window_when("main", "focused", main()["visible"]);
    auto retry = client_->invoke("main", "desktop_retry_console");
    ASSERT_TRUE(retry) << retry.error();
    ASSERT_TRUE(retry->resolved) << retry->error;
    EXPECT_EQ(retry->value["connected"], false);
    EXPECT_EQ(retry->value["code"], c.code);
    EXPECT_EQ(main()["navigations"], before["navigations"]);
    EXPECT_EQ(main()["visible"], before["visible"]);
    EXPECT_EQ(main()["focused"], before["focused"]);
    renew_scratch();
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

// A checkout makes the desktop start the local roles; a runtime program that cannot run makes
// that start fail at once, and the fallback hand-over takes over.
TEST_F(DesktopHandover, FailedStartHandsOverWithAnEmptyBridgeToken) {
  // Headless only: the real web view loads the console's pages itself, and the fake console
  // counts those requests together with the probe's.
  if (vtr::test::DesktopLauncher::on_gtk()) GTEST_SKIP() << "the real web view's own requests reach the fake console";
  FakeHttpServer hosted;
  hosted.on("GET", "/", vtr::fakes::text_reply(200, "<html><body>hosted</body></html>", "text/html"));
  struct Case {
    const char* name;
    bool local_console;
    std::string payload;
  };
  const Case cases[] = {
      {"local console answering only /", true,
       R"({"bridgeToken":"","bridgeUrl":"http://127.0.0.1:3500","gatewayUrl":"http://127.0.0.1:3200",)"
       R"("mode":"local","version":"0.1.47"})"},
      {"no local console", false,
       R"({"bridgeToken":"","bridgeUrl":"http://127.0.0.1:3500","gatewayUrl":")" + kGateway +
           R"(","mode":"hosted","version":"0.1.47"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<LocalConsole> local;
    if (c.local_console) {
      local.emplace();
      ASSERT_TRUE(local->bound()) << "127.0.0.1:3100 is taken";
    }
    fs::create_directories(dir_ / "checkout" / "packages" / "desktop_runtime");
    fs::create_directories(dir_ / "checkout" / "apps" / "console");
    const fs::path not_a_program = dir_ / "not-a-program";
    std::ofstream(not_a_program) << "not a program\n";
    launch(hosted.origin(), not_a_program.string());

    ASSERT_TRUE(wait_until([&] { return main()["scripts"].size() >= 2; }));
    const std::string splash = main()["scripts"][0];
    EXPECT_NE(splash.find("Couldn\u2019t start: failed to spawn "), std::string::npos) << splash;
    const std::string configure = main()["scripts"][1];
    EXPECT_NE(configure.find("window.__QUORLIN__ = " + c.payload + ";"), std::string::npos) << configure;
    ASSERT_TRUE(wait_until([&] { return recorded(); }));
    EXPECT_TRUE(std::regex_match(
        status_file(), std::regex(R"(\{"checked_at":\d+,"code":"connected","connected":true,"http_status":200\})")))
        << status_file();

    Json seen;
    EXPECT_TRUE(wait_until([&] {
      seen = events();
      for (const auto& e : seen)
        if (e["event"] == "backend-error" && e["payload"].get<std::string>().starts_with("failed to spawn "))
          return true;
      return false;
    }));
    for (const auto& e : seen) EXPECT_NE(e["event"], "backend-ready");
    if (local) {
      EXPECT_EQ(local->paths(), (std::vector<std::string>{"/api/health", "/"}));
      EXPECT_TRUE(hosted.requests().empty()) << "local mode probes nothing";
    } else {
      EXPECT_FALSE(hosted.requests().empty()) << "the hosted fallback is probed";
    }
    renew_scratch();
  }
}

}  // namespace
