// The bridge push against a real supervisor whose bridge is the fake role, answering the
// native routes by script, with the account signed in at a fake gateway.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/account/bridge_push.hpp"
#include "desktop/account/vault.hpp"
#include "platform/keychain/file_vault.hpp"
#include "tests/fakes/gateway/fake_gateway.hpp"
#include "tests/fakes/roles/fake_roles.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vtr::account;
using Json = nlohmann::json;
using vtr::fakes::json_reply;

// Each test gets its own directory tree, gateway, clock and supervisor. Files in `data` are the
// channel to the fake bridge: `script` writes the replies it should give, and `pushes` reads back
// the requests it received.
class BridgePush : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"repo/packages/desktop_runtime", "data", "home", "vault"}) fs::create_directories(dir_ / d);
    // at_1 is the token of the stored session and at_2 the one the refresh route hands out. Both
    // belong to the same user and device, so a refresh changes the token but not the account.
    gw_.accept_token("at_1", {"usr_1", "dev_1"});
    gw_.accept_token("at_2", {"usr_1", "dev_1"});
    gw_.server().on("POST", "/auth/device/refresh",
                    json_reply(200, {{"access_token", "at_2"}, {"refresh_token", "rt_2"}, {"expires_in", 3600},
                                     {"device_id", "dev_1"}, {"subject", "usr_1"}}));
  }
  void TearDown() override {
    sup_.reset();
  }

  // With `run` false the supervisor is created but none of its processes are started, which gives
  // a test a bridge that is not ready.
  vtr::supervisor::Supervisor& start(bool run = true) {
    vtr::supervisor::Options o;
    vtr::supervisor::ProcessContext ctx;
    ctx.executable = "/nonexistent/bin/veltrane-desktop";
    ctx.environment = {{"HOME", (dir_ / "home").string()}, {"VELTRANE_REPO_ROOT", (dir_ / "repo").string()}};
    ctx.home = (dir_ / "home").string();
    o.context = ctx;
    o.shell_path_query.emplace("/usr/bin:/bin");
    sup_.emplace(vtr::supervisor::Supervisor::create(vtr::fakes::fake_role_bin(), dir_ / "data", dir_ / "res", o));
    if (run) {
      EXPECT_TRUE(sup_->start_all().ok());
    }
    return *sup_;
  }

  // Signed in with a session that expires in `expires_in` seconds.
  NativeAuth signed_in(std::int64_t expires_in = 3600) {
    auth::Record r;
    // The expiry is counted from the manual clock, not from real time, so a test decides when the
    // session runs out by advancing `clock_`.
    r.session = auth::Session{gw_.origin(), "usr_1", "dev_1", "at_1", "rt_1",
                              static_cast<std::uint64_t>(auth::now(clock_) + expires_in), false, false};
    // Writes the record straight into the vault directory, under the file name FileVault uses for
    // this service and account. The temporary stream closes at the end of the statement, so the
    // text is on disk before NativeAuth opens the vault.
    std::ofstream(dir_ / "vault" / ("com.quorlin.desktop.device-auth.v1@" + keychain_account(gw_.origin()) + ".item"))
        << *auth::write_record(r);
    // Gets the address of the fixture's clock, so later calls to `clock_.advance` act on the
    // returned object too.
    NativeAuth a(gw_.origin(),
                 std::make_unique<vtr::keychain::FileVault>(dir_ / "vault", kKeychainService, keychain_account(gw_.origin())),
                 std::make_shared<NativeHttp>(), &clock_);
    EXPECT_TRUE(a.ensure(std::nullopt).ok());
    return a;
  }

  // Opening the stream truncates the file, so each call replaces the whole script; an empty object
  // brings back the default replies.
  void script(const Json& native) { std::ofstream(dir_ / "data" / "fake-role-bridge-native.json") << native.dump(); }

  // One JSON line per request, in order of arrival, refused requests included. Before the first
  // request the file does not exist and the result is empty.
  std::vector<Json> pushes() {
    std::vector<Json> out;
    std::ifstream in(dir_ / "data" / "fake-role-bridge-native.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  // The order of the members matters: `dir_` is initialised from `tmp_`, and `sup_`, declared
  // last, would be destroyed before the directory, gateway and clock it works with.
  vtr::test::TempDir tmp_{"vtr-push"};
  fs::path dir_ = tmp_.path();
  vtr::fakes::FakeGateway gw_;
  vtr::time::ManualClock clock_;
  std::optional<vtr::supervisor::Supervisor> sup_;
};

TEST_F(BridgePush, SendsOnlyWhatTheBridgeDoesNotHoldYet) {
  auto& sup = start();
  NativeAuth a = signed_in();
  sync_auth_bridge(a, sup);
  // The second sync finds the bridge already holding at_1 and sends nothing, hence the single
  // push.
  sync_auth_bridge(a, sup);
  auto sent = pushes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/native/session");
  EXPECT_EQ(sent[0]["token"], sup.native_bridge_token());
  // The body is compared as exact text, so the key order counts. The clock has not moved since
  // `signed_in`, so now plus 3600 is still the stored expiry.
  EXPECT_EQ(sent[0]["body"], R"({"access_token":"at_1","account_id":"usr_1","device_id":"dev_1","expires_at":)" +
                                 std::to_string(auth::now(clock_) + 3600) + "}");
  EXPECT_TRUE(a.status().bridge_connected);

  // Leaves 20 of the 3600 seconds, little enough for `ensure` to fetch at_2 from the gateway. The
  // new token differs from the one last pushed, so the next sync sends a second session.
  clock_.advance(std::chrono::seconds(3580));
  ASSERT_TRUE(a.ensure(std::nullopt).ok());  // refreshed
  sync_auth_bridge(a, sup);
  sent = pushes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1]["body"].get<std::string>().find("\"at_2\""), std::string::npos);

  ASSERT_TRUE(a.prepare_sign_out());
  sync_auth_bridge(a, sup);
  // The clear is not repeated either: the total is two sessions and one clear. A clear that
  // succeeds leaves the bridge running.
  sync_auth_bridge(a, sup);
  sent = pushes();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2]["path"], "/native/clear");
  EXPECT_EQ(sent[2]["body"], "");
  EXPECT_FALSE(a.status().bridge_connected);
  EXPECT_TRUE(sup.bridge_running());
}

TEST_F(BridgePush, NothingGoesToABridgeThatIsNotOursOrNotReady) {
  auto& sup = start(false);  // not started, so not ready
  NativeAuth a = signed_in();
  sync_auth_bridge(a, sup);
  EXPECT_TRUE(pushes().empty());
  EXPECT_FALSE(a.status().bridge_connected);
  EXPECT_FALSE(a.last_pushed_token().has_value());
}

TEST_F(BridgePush, ARefusedSessionKeepsTheBridgeAndIsSentAgainNextTime) {
  auto& sup = start();
  // A 401 for the session leaves the process up and the token not counted as pushed, so the next
  // sync tries again.
  script({{"/native/session", {{"status", 401}}}});
  NativeAuth a = signed_in();
  sync_auth_bridge(a, sup);
  EXPECT_FALSE(a.status().bridge_connected);
  EXPECT_TRUE(sup.bridge_running());
  script(Json::object());
  sync_auth_bridge(a, sup);
  // The refused request is logged as well, so this counts the refusal and the retry.
  EXPECT_EQ(pushes().size(), 2u);
  EXPECT_TRUE(a.status().bridge_connected);
}

TEST_F(BridgePush, AClearThatFailsStopsTheBridgeAndLaterPushesSendNothing) {
  auto& sup = start();
  NativeAuth a = signed_in();
  sync_auth_bridge(a, sup);
  ASSERT_TRUE(a.status().bridge_connected);
  // After a failed clear the bridge may still hold at_1. Unlike a refused session, this ends the
  // process.
  script({{"/native/clear", {{"status", 500}}}});
  // Leaving the connected state is what makes the next sync send a clear instead of a session.
  a.state("offline", std::string("gone"));
  sync_auth_bridge(a, sup);
  EXPECT_FALSE(sup.bridge_running());
  EXPECT_FALSE(a.last_pushed_token().has_value());
  // The first session and the clear that failed; the count must stay at two after the return to
  // connected.
  ASSERT_EQ(pushes().size(), 2u);

  // Back to connected: the stopped bridge is sent nothing.
  a.state("connected");
  sync_auth_bridge(a, sup);
  EXPECT_EQ(pushes().size(), 2u);
  EXPECT_FALSE(a.status().bridge_connected);
}

}  // namespace
