// Route behaviour that hangs on the clock or on a broken store, driven in-process with a fixed
// clock and a scripted gateway transport.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <tuple>

#include "runtime/routes/routes.hpp"

namespace fs = std::filesystem;
using namespace vtr::bridge;

namespace {

// Both this value and kNow + 3600 are exact as doubles, so the limits below are hit precisely
// rather than by rounding.
constexpr double kNow = 1'700'000'000.25;

class RoutesApp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "vtr-routes-app-XXXXXX").string();
    // mkdtemp fills in the XXXXXX within the buffer it is given, so the template must be a
    // writable string.
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The clock lambda reads now_ at each call, so a test moves time by assigning now_ after
  // build(). Both lambdas capture this, which ties the app to the fixture.
  void build(bool native_owned) {
    BridgeSettings s{"bt", native_owned, std::string(40, 'n'), "https://gw.example"};
    Transport transport = [this](const vtr::http::Request& r) -> GatewayResult {
      vtr::http::Response res;
      res.status = 200;
      if (r.url == "https://gw.example/auth/session")
        res.body = R"({"authenticated":true,"subject":"usr_a","device_id":"dev_1"})";
      else if (r.url == "https://gw.example/auth/device/token")
        res.body = R"({"access_token":"t","subject":"usr_a","device_id":"dev_1","expires_in":600})";
      else
        res.body = R"({"ok":true})";
      return res;
    };
    app_ = std::make_unique<BridgeApp>(s, transport, [this] { return now_; });
    vtr::routes::register_session_routes(*app_, dir_ / "data");
  }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    Request r;
    r.method = method;
    r.path = path;
    r.body = body;
    if (path == "/outbox") r.headers.emplace_back("Idempotency-Key", "k1");
    return app_->http().handle(r);
  }

  // Status and body come back as one string, so a single comparison checks both.
  std::string push(double expires_at) {
    nlohmann::json b{{"account_id", "usr_a"}, {"device_id", "dev_1"}, {"access_token", "t"},
                     {"expires_at", expires_at}};
    Reply r = call("POST", "/native/session", b.dump());
    return std::to_string(r.status) + " " + r.body;
  }

  fs::path dir_;
  double now_ = kNow;
  std::unique_ptr<BridgeApp> app_;
};

TEST_F(RoutesApp, PushedSessionMayLastAtMostAnHourFromNow) {
  build(true);
  const std::string refused = R"(400 {"detail":{"error":{"code":"invalid_native_session"}}})";
  // The accepted range excludes now and includes now + 3600: an expiry equal to the clock is
  // refused, one a millisecond later passes.
  EXPECT_EQ(push(kNow), refused);
  EXPECT_EQ(push(kNow + 3600.5), refused);
  EXPECT_EQ(push(kNow + 0.001), R"(200 {"ok":true,"account_id":"usr_a","device_id":"dev_1"})");
  EXPECT_EQ(push(kNow + 3600), R"(200 {"ok":true,"account_id":"usr_a","device_id":"dev_1"})");
  // The pushed expiry is kept as given: a token past it is no longer used.
  now_ = kNow + 3600;
  // The clock stands exactly on the stored expiry, so equality already counts as expired.
  EXPECT_EQ(call("GET", "/native/notices").body, R"({"detail":{"error":{"code":"device_authentication_required"}}})");
}

TEST_F(RoutesApp, BrowserSignInMustCompleteWithinFiveMinutes) {
  build(false);
  ASSERT_EQ(call("POST", "/auth/pkce/start").status, 200);
  // One second past the limit is refused; the second round completes at exactly 300 seconds and
  // succeeds.
  now_ = kNow + 301;
  EXPECT_EQ(call("POST", "/auth/pkce/complete", R"({"code":"c"})").status, 400);
  now_ = kNow;
  ASSERT_EQ(call("POST", "/auth/pkce/start").status, 200);
  now_ = kNow + 300;
  Reply done = call("POST", "/auth/pkce/complete", R"({"code":"c"})");
  EXPECT_EQ(done.status, 200) << done.body;
}

TEST_F(RoutesApp, AStoreThatCannotBeOpenedFailsStatusAndOutboxRoutesWith500) {
  build(true);
  ASSERT_EQ(push(kNow + 60).substr(0, 3), "200");
  fs::remove(dir_ / "data" / "bridge_outbox.sqlite");
  // A folder under the database's name cannot be opened as a SQLite file, whatever the user's
  // permissions. The session was pushed beforehand, so the 500 comes from the store and not from a
  // missing sign-in.
  fs::create_directories(dir_ / "data" / "bridge_outbox.sqlite");
  for (auto [method, path, body] : {std::tuple{"GET", "/status", ""}, {"GET", "/outbox", ""},
                                     {"POST", "/outbox/replay", ""}, {"POST", "/outbox", R"({"path":"/api/x"})"}}) {
    Reply r = call(method, path, body);
    EXPECT_EQ(r.status, 500) << method << " " << path;
    EXPECT_EQ(r.body, "Internal Server Error") << method << " " << path;
  }
}

}  // namespace
