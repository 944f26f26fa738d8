#pragma once
// The built desktop, already signed in: a saved session is placed in the file-backed item
// store before launch and the fake gateway knows its token, so the reconnect after start
// leaves the account connected. Shared by the relay and event-stream suites.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/http/http.hpp"
#include "common/process/process.hpp"
#include "desktop/account/records.hpp"
#include "desktop/account/vault.hpp"
#include "tests/drivers/desktop_launcher.hpp"
#include "tests/drivers/driver_client.hpp"
#include "tests/fakes/gateway/fake_gateway.hpp"
#include "tests/support/support.hpp"

namespace vtr::test {

using namespace std::chrono_literals;
using webview::driver::Client;
using webview::driver::Json;

// The console origin: nothing listens there, and the trusted window calls from it.
inline constexpr const char* kConsole = "http://127.0.0.1:1";
inline constexpr const char* kConsolePage = "http://127.0.0.1:1/app";

// The message of an error reply: the code with its underscores as spaces.
inline std::string code_message(std::string code) {
  for (char& c : code)
    if (c == '_') c = ' ';
  return code;
}

// A gate the test opens: holds a peer's reply until the test has arranged what happens
// meanwhile.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, open = false;
  void arrive_and_wait() {
    std::unique_lock l(mu);
    arrived = true;
    cv.notify_all();
    cv.wait_for(l, 20s, [&] { return open; });
  }
  bool wait_arrived() {
    std::unique_lock l(mu);
    return cv.wait_for(l, 30s, [&] { return arrived; });
  }
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

class AccountDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    gw_.accept_token("at_1", {"usr_1", "dev_1"});
    gw_.server().on("POST", "/auth/device/revoke", fakes::json_reply(200, Json::object()));
  }

  void TearDown() override { desk_.stop(); }

  // The fake gateway, unless a test puts another peer in its place.
  std::string gateway() const { return gateway_override_.value_or(gw_.origin()); }

  std::filesystem::path item_path() const {
    return desk_.vault() /
           ("com.quorlin.desktop.device-auth.v1@" + account::keychain_account(gateway()) + ".item");
  }

  // A saved session for usr_1 on dev_1 with the token `access`, expiring `expires_in` from now.
  void seed(const std::string& access = "at_1", std::int64_t expires_in = 3600) {
    account::auth::Session s;
    s.gateway = gateway();
    s.subject = "usr_1";
    s.device_id = "dev_1";
    s.access_token = access;
    s.refresh_token = "rt_" + access;
    s.expires_at = static_cast<std::uint64_t>(std::time(nullptr) + expires_in);
    account::auth::Record r;
    r.session = s;
    r.last_subject = "usr_1";
    write_file(item_path(), *account::auth::write_record(r));
  }

  // Starts the desktop with a seeded session and waits until the account is connected.
  void launch_connected() {
    if (!std::filesystem::exists(item_path())) seed();
    auto cmd = desk_.command();
    cmd.set_env("VELTRANE_TEST_GATEWAY_ORIGIN", gateway());
    for (auto& [k, v] : extra_env_) cmd.set_env(k, v);
    desk_.launch(std::move(cmd));
    if (HasFatalFailure()) return;
    client_ = &desk_.client();
    ASSERT_TRUE(wait_auth_state("connected")) << "the saved session did not reconnect";
  }

  // A second driver connection, for calls made while another one waits for its answer.
  Client second_client() {
    auto c = desk_.second_client();
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }

  webview::driver::Answer invoke(const std::string& cmd, Json args = Json::object(),
                                 std::optional<std::string> url = std::string(kConsolePage),
                                 const std::string& window = "main") {
    // Replies of many megabytes take a while through the driver in sanitizer builds.
    auto a = client_->invoke(window, cmd, std::move(args), std::move(url), 60s);
    EXPECT_TRUE(a) << a.error();
    return a ? *a : webview::driver::Answer{};
  }

  // The newest account status sent to `main` after `since`, once its state is `state`.
  std::optional<Json> wait_auth_state(const std::string& state, std::uint64_t since = 0,
                                      std::chrono::milliseconds limit = 30s) {
    std::optional<Json> found;
    wait_until(
        [&] {
          auto ev = client_->events(since);
          if (!ev) return false;
          for (const auto& e : *ev)
            if (e["event"] == "quorlin-native-auth" && e["window"] == "main" && e["payload"]["state"] == state)
              found = e["payload"];
          return found.has_value();
        },
        limit, 10ms);
    return found;
  }

  std::uint64_t last_seq() {
    auto ev = client_->events(0);
    return ev && !ev->empty() ? ev->back()["seq"].get<std::uint64_t>() : 0;
  }

  // The bridge runtime's own view of the session.
  Json bridge_health() {
    auto roles = invoke("backend_status", Json::object(), std::nullopt).value;
    if (!roles.is_array() || roles.empty()) return Json();
    http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(roles[0]["port"].get<int>()) + "/health";
    req.timeout = 3s;
    auto got = http::Client().send(req);
    if (!got || got->status != 200) return Json();
    return Json::parse(got->body, nullptr, false);
  }

  std::size_t requests_to(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : gw_.requests()) n += r.path == path;
    return n;
  }

  fakes::FakeGateway gw_;
  DesktopLauncher desk_{{.prefix = "vtr-account-e2e", .bridge = Bridge::runtime,
                         .health_limit = std::chrono::milliseconds(5000), .own_checkout = true}};
  std::filesystem::path dir_ = desk_.dir();
  std::optional<std::string> gateway_override_;
  std::vector<std::pair<std::string, std::string>> extra_env_;
  Client* client_ = nullptr;
};

}  // namespace vtr::test
