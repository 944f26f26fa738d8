// Session upkeep over the wire on a manual clock: the account object with the gateway client
// against a fake gateway, its item kept in a folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "desktop/account/native_auth.hpp"
#include "desktop/account/vault.hpp"
#include "platform/keychain/file_vault.hpp"
#include "tests/fakes/gateway/fake_gateway.hpp"
#include "tests/fakes/http/raw_peer.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vtr::account;
using Json = nlohmann::json;
using vtr::fakes::json_reply;
using vtr::fakes::RecordedRequest;

using vtr::test::read_file;

// The lifetime is a JSON value and not an integer, so a test can send 60.0 and see a fractional
// number refused. The refresh token follows from the access token: at_2 comes with rt_at_2.
Json token_reply(const std::string& access, const std::string& device = "dev_1", Json expires_in = 3600) {
  return {{"access_token", access}, {"refresh_token", "rt_" + access}, {"expires_in", expires_in},
          {"device_id", device},    {"subject", "usr_1"}};
}

// The real gateway client, with chosen paths sent to another peer (a closed port, a peer that
// breaks the connection) instead of the gateway.
struct Rerouted : Http {
  NativeHttp real{std::chrono::seconds(5)};
  std::map<std::string, std::string> to;
  vtr::Result<auth::Reply, NetworkError> send(const std::string& origin, const std::string& method,
                                              const std::string& path, const std::optional<std::string>& bearer,
                                              const std::optional<nlohmann::json>& body,
                                              const HeaderMap& headers) override {
    // Only the path decides, not the method; a path that is not listed goes to the origin the
    // caller gave.
    auto it = to.find(path);
    return real.send(it == to.end() ? origin : it->second, method, path, bearer, body, headers);
  }
};

class Upkeep : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same token, subject and device as in the saved session, so verification succeeds unless
    // a test arranges otherwise.
    gw_.accept_token("at_1", {"usr_1", "dev_1"});
    gw_.server().on("POST", "/auth/device/revoke", json_reply(200, Json::object()));
  }
  // Has to match the file name FileVault forms from the service and account in make(); otherwise
  // the tests would write an item that the account object never reads.
  fs::path item() const { return dir_ / ("com.quorlin.desktop.device-auth.v1@" + keychain_account(gw_.origin()) + ".item"); }

  // A saved session that expires `expires_in` seconds from now.
  void save_session(std::int64_t expires_in, bool refresh_in_flight = false) {
    auth::Record r;
    r.session = auth::Session{gw_.origin(), "usr_1", "dev_1", "at_1", "rt_1",
                              static_cast<std::uint64_t>(auth::now(clock_) + expires_in), refresh_in_flight, false};
    r.last_subject = "usr_1";
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the account object loads it.
    std::ofstream(item()) << *auth::write_record(r);
  }

  NativeAuth make() {
    return NativeAuth(gw_.origin(),
                      std::make_unique<vtr::keychain::FileVault>(dir_, kKeychainService, keychain_account(gw_.origin())),
                      http_, &clock_);
  }

  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& r : gw_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  vtr::test::TempDir tmp_{"vtr-upkeep"};
  // Set from tmp_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  fs::path dir_ = tmp_.path();
  vtr::fakes::FakeGateway gw_;
  std::shared_ptr<Rerouted> http_ = std::make_shared<Rerouted>();
  vtr::time::ManualClock clock_;
};

TEST_F(Upkeep, RefreshesWithinThirtySecondsOfExpiryAndVerifiesOtherwise) {
  struct Case {
    std::int64_t expires_in;
    std::vector<std::string> calls;
  };
  // The renewed token must be known to the gateway too, because a refresh is followed by a session
  // check with it.
  gw_.accept_token("at_2", {"usr_1", "dev_1"});
  gw_.server().on("POST", "/auth/device/refresh", json_reply(200, token_reply("at_2")));
  // With 31 seconds left the token is only verified. With 30 it is inside the limit, so it is
  // refreshed first and the new one is then verified.
  for (const Case& c : {Case{31, {"GET /auth/session"}}, Case{30, {"POST /auth/device/refresh", "GET /auth/session"}}}) {
    gw_.server().clear_requests();
    save_session(c.expires_in);
    NativeAuth a = make();
    EXPECT_TRUE(a.ensure(std::nullopt).ok()) << c.expires_in;
    EXPECT_EQ(calls(), c.calls) << c.expires_in;
    EXPECT_EQ(a.status().state, "connected");
  }
}

TEST_F(Upkeep, AVerifiedSessionIsCheckedAgainOnlyAfterSixtySeconds) {
  save_session(3600);
  NativeAuth a = make();
  ASSERT_TRUE(a.ensure(std::nullopt).ok());
  // After 59 seconds the earlier check still counts and no request is sent; one second more makes
  // 60 and brings the second check. About 3540 seconds of lifetime remain, so no refresh gets in
  // the way.
  clock_.advance(std::chrono::seconds(59));
  ASSERT_TRUE(a.ensure(std::nullopt).ok());
  EXPECT_EQ(calls().size(), 1u);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(a.ensure(std::nullopt).ok());
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(Upkeep, TheInFlightMarkIsSavedBeforeTheRefreshLeaves) {
  std::mutex m;
  std::string item_during;
  gw_.accept_token("at_2", {"usr_1", "dev_1"});
  // Reads the item while the refresh is being answered, which is what would remain on disk if the
  // program stopped at that moment.
  gw_.server().on("POST", "/auth/device/refresh", [&](const RecordedRequest& req) {
    std::lock_guard lock(m);
    item_during = read_file(item());
    EXPECT_EQ(Json::parse(req.body), (Json{{"device_id", "dev_1"}, {"refresh_token", "rt_1"}}));
    return json_reply(200, token_reply("at_2"));
  });
  save_session(10);
  NativeAuth a = make();
  ASSERT_TRUE(a.ensure(std::nullopt).ok());
  std::lock_guard lock(m);
  EXPECT_EQ(Json::parse(item_during)["session"]["refresh_in_flight"], true);
  auto after = Json::parse(read_file(item()))["session"];
  EXPECT_EQ(after["refresh_in_flight"], false);
  EXPECT_EQ(after["access_token"], "at_2");
  // The lifetime of 3600 seconds counts from the manual clock, which does not move during the
  // test, so the sum is exact.
  EXPECT_EQ(after["expires_at"], auth::now(clock_) + 3600);
}

TEST_F(Upkeep, ARefreshThatMayHaveLeftEndsTheSessionOneThatSurelyDidNotKeepsIt) {
  vtr::fakes::RawPeer breaks(vtr::fakes::RawPeer::close_after_request());
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string state, error;
    bool kept;
  };
  // What counts is whether the gateway may have used up the refresh token. After a refused
  // connection nothing was sent, so the session stays and its mark is removed. After a broken
  // connection, a refusal or an unusable reply the old token cannot be relied on, so the session
  // ends.
  const std::vector<Case> cases = {
      {"refused connection", [&] { http_->to["/auth/device/refresh"] = "http://127.0.0.1:1"; }, "offline",
       "Could not reach Quorlin. Retry when connected.", true},
      {"broken after send", [&] { http_->to["/auth/device/refresh"] = breaks.origin(); }, "reauth_required",
       "refresh_outcome_unknown", false},
      {"refused", [&] { gw_.server().on("POST", "/auth/device/refresh", json_reply(401, Json::object())); },
       "reauth_required", "refresh_rejected_or_uncertain", false},
      {"fractional lifetime",
       [&] { gw_.server().on("POST", "/auth/device/refresh", json_reply(200, token_reply("at_2", "dev_1", 60.0))); },
       "reauth_required", "invalid_refresh_response", false},
      {"another device",
       [&] { gw_.server().on("POST", "/auth/device/refresh", json_reply(200, token_reply("at_2", "dev_9"))); },
       "account_mismatch", "refresh_identity_mismatch", false},
  };
  for (const auto& c : cases) {
    http_->to.clear();
    // Cleared at the start of a case and not at its end, so the requests of the last case remain.
    // The count of revokes below needs the dev_9 case to stay last.
    gw_.server().clear_requests();
    c.arrange();
    save_session(5);
    NativeAuth a = make();
    EXPECT_FALSE(a.ensure(std::nullopt).ok()) << c.name;
    auth::Status s = a.status();
    EXPECT_EQ(s.state, c.state) << c.name;
    EXPECT_EQ(s.error, c.error) << c.name;
    auto saved = Json::parse(read_file(item()));
    EXPECT_EQ(saved["session"].is_object(), c.kept) << c.name;
    EXPECT_EQ(saved["last_subject"], "usr_1") << c.name;
    if (c.kept) {
      EXPECT_EQ(saved["session"]["refresh_in_flight"], false) << c.name;
    }
  }
  // The device the refused identity was given is let go.
  std::size_t revokes = 0;
  // The path is tested first, so only revoke bodies are parsed; an empty body from another request
  // would make the parser throw.
  for (const auto& r : gw_.requests()) revokes += r.path == "/auth/device/revoke" && Json::parse(r.body)["device_id"] == "dev_9";
  EXPECT_EQ(revokes, 1u);
}

TEST_F(Upkeep, ASavedInFlightMarkEndsTheSessionWithoutARequest) {
  // With 3600 seconds left no refresh would be due. The mark alone ends the session, because an
  // earlier refresh may have spent the token without its answer being saved.
  save_session(3600, true);
  NativeAuth a = make();
  auto r = a.ensure(std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(auth::error_code(r.error()), "refresh_outcome_unknown");
  EXPECT_EQ(a.status().state, "reauth_required");
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(Json::parse(read_file(item()))["session"].is_null());
}

TEST_F(Upkeep, IdentityMatchesAcrossARefreshButNotOnceSignOutBegins) {
  gw_.accept_token("at_2", {"usr_1", "dev_1"});
  gw_.server().on("POST", "/auth/device/refresh", json_reply(200, token_reply("at_2")));
  save_session(3600);
  NativeAuth a = make();
  auto id = a.request_identity();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->access_token, "at_1");
  // 3600 less 3580 leaves 20 seconds, inside the 30-second limit, so the next call refreshes.
  clock_.advance(std::chrono::seconds(3580));
  auto renewed = a.request_identity();
  ASSERT_TRUE(renewed.ok());
  EXPECT_EQ(renewed->access_token, "at_2");
  // The first identity still holds at_1 while at_2 is now current, so the match cannot rest on the
  // access token.
  EXPECT_TRUE(a.matches_identity(*id));
  // From this call on the same identity no longer matches and the bridge gets no session.
  ASSERT_TRUE(a.prepare_sign_out());
  EXPECT_FALSE(a.matches_identity(*id));
  EXPECT_FALSE(a.bridge_session().has_value());
}

}  // namespace
