// The outbox delivery loop against a scripted gateway, on a real store file.
#include "runtime/routes/delivery.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <sstream>

#include "common/log/log.hpp"
#include "runtime/bridge/http_app.hpp"

namespace fs = std::filesystem;
using vtr::bridge::BridgeSession;
using vtr::bridge::GatewayResult;
using vtr::routes::Delivery;
using vtr::routes::replay_outbox;
using vtr::store::OutboxItem;
using vtr::store::Scope;
using vtr::store::Store;
using vtr::http::NetworkError;
using vtr::http::NetworkErrorKind;

namespace {

GatewayResult answer(long status, std::string body = "") {
  vtr::http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

GatewayResult failure(NetworkErrorKind kind, bool may_have_been_sent) {
  return vtr::err(NetworkError{kind, may_have_been_sent, "scripted", std::nullopt});
}

struct Sent {
  std::string key, method, path, bearer;
  bool has_body;
};

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vtr-delivery-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    store_.emplace(dir_);
    session_.account_id = "usr_a";
    session_.device_id = "dev_1";
    session_.access_token = "tok";
    session_.refresh_token = "ref";
    session_.connected = true;
    log_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged_);
    vtr::log::set_sink(log_);
    vtr::log::set_filter("desktop_runtime.bridge=info");
  }
  void TearDown() override {
    vtr::log::set_sink(nullptr);
    fs::remove_all(dir_);
  }

  void queue(const std::string& key, nlohmann::json body = nullptr) {
    ASSERT_TRUE(store_->enqueue("POST", "/api/items?x=1", body, key, scope_));
  }

  int run() {
    auto token = [this] {
      if (!session_.access_token) throw vtr::bridge::route_error(401, "device_authentication_required");
      return *session_.access_token;
    };
    Delivery d{session_, token, *store_,
               [this](const OutboxItem& row, const std::string& bearer) -> GatewayResult {
                 sent_.push_back({row.idempotency_key, row.method, row.path, bearer, !row.body.is_null()});
                 if (script_.empty()) return answer(200, "{}");
                 GatewayResult r = script_.front();
                 script_.pop_front();
                 return r;
               }};
    return replay_outbox(d);
  }

  // state, last_error and response_status of every row, by key.
  std::map<std::string, std::string> rows() {
    std::map<std::string, std::string> out;
    auto items = store_->pending(scope_);
    for (const auto& i : *items)
      out[i.idempotency_key] = i.state + "/" + i.last_error.value_or("-") + "/" +
                               (i.response_status ? std::to_string(*i.response_status) : "-");
    return out;
  }

  fs::path dir_;
  std::optional<Store> store_;
  BridgeSession session_{"https://gw.example"};
  Scope scope_{"https://gw.example", "usr_a"};
  std::deque<GatewayResult> script_;
  std::vector<Sent> sent_;
  std::ostringstream logged_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> log_;
};

TEST_F(DeliveryTest, AnswersDecideTheRowAndTheSession) {
  struct Case {
    const char* name;
    GatewayResult reply;
    int delivered;
    const char* row;  // state/last_error/status, or "gone" when delivered
    bool connected;
    std::optional<std::string> session_error;
    bool tokens_kept;
  };
  std::vector<Case> cases{
      {"2xx", answer(201, R"({"ok":true})"), 1, "gone", true, std::nullopt, true},
      {"2xx text body", answer(200, "accepted"), 1, "gone", true, std::nullopt, true},
      {"2xx ok false", answer(200, R"({"ok":false})"), 0, "rejected/upstream_rejected/200", true, "rejected", true},
      {"2xx error", answer(202, R"({"error":"nope"})"), 0, "rejected/upstream_rejected/202", true, "rejected", true},
      {"2xx empty error", answer(200, R"({"error":""})"), 1, "gone", true, std::nullopt, true},
      {"4xx", answer(422, "{}"), 0, "rejected/upstream_rejected/422", true, "rejected", true},
      {"3xx", answer(302, ""), 0, "rejected/upstream_rejected/302", true, "rejected", true},
      {"401", answer(401, ""), 0, "auth_required/auth_required/401", false, "auth_required", false},
      {"403", answer(403, ""), 0, "auth_required/auth_required/403", false, "auth_required", false},
      {"5xx", answer(503, ""), 0, "uncertain/uncertain/503", true, "uncertain", true},
      {"cut after send", failure(NetworkErrorKind::broken_after_send, true), 0,
       "uncertain/delivery_outcome_unknown/-", false, "delivery_outcome_unknown", true},
      {"timed out", failure(NetworkErrorKind::timed_out, true), 0, "uncertain/delivery_outcome_unknown/-", false,
       "delivery_outcome_unknown", true},
      {"never sent", failure(NetworkErrorKind::not_sent, false), 0, "queued/gateway_unreachable/-", false,
       "gateway_unreachable", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_.access_token = "tok";
    session_.refresh_token = "ref";
    session_.connected = true;
    session_.last_error = "earlier";
    std::string key = "k" + std::to_string(n++);
    queue(key);
    script_ = {c.reply};
    EXPECT_EQ(run(), c.delivered);
    auto r = rows();
    EXPECT_EQ(r.count(key) ? r[key] : "gone", c.row);
    EXPECT_EQ(session_.connected.load(), c.connected);
    EXPECT_EQ(session_.last_error, c.session_error);
    EXPECT_EQ(session_.access_token.has_value(), c.tokens_kept);
    EXPECT_EQ(session_.refresh_token.has_value(), c.tokens_kept);
    // Leave no claimable row behind for the next case.
    if (r.count(key) && (r[key].rfind("queued", 0) == 0 || r[key].rfind("auth_required", 0) == 0)) {
      ASSERT_TRUE(*store_->claim(key, scope_));
      ASSERT_TRUE(store_->record_result(key, scope_, "rejected", 400, "upstream_rejected"));
    }
  }
}

TEST_F(DeliveryTest, SendsEachRowWithItsKeyAndBearerAndStopsAtTheFirstFailure) {
  queue("one", nlohmann::json{{"a", 1}});
  queue("two");
  queue("three");
  script_ = {answer(200), failure(NetworkErrorKind::broken_after_send, true)};
  EXPECT_EQ(run(), 1);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].key, "one");
  EXPECT_EQ(sent_[0].method, "POST");
  EXPECT_EQ(sent_[0].path, "/api/items?x=1");
  EXPECT_EQ(sent_[0].bearer, "tok");
  EXPECT_TRUE(sent_[0].has_body);
  EXPECT_FALSE(sent_[1].has_body);
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"two", "uncertain/delivery_outcome_unknown/-"},
                                                        {"three", "queued/-/-"}}));
  EXPECT_NE(logged_.str().find(R"(bridge_delivery_ack {"account_id": "usr_a", "idempotency_key": "one", )"
                               R"("upstream_status": 200})"),
            std::string::npos)
      << logged_.str();
  EXPECT_NE(logged_.str().find(R"(bridge_delivery_uncertain {"account_id": "usr_a", "idempotency_key": "two"})"),
            std::string::npos);

  // The uncertain row is never sent again; the next delivery goes on behind it.
  sent_.clear();
  session_.connected = true;
  EXPECT_EQ(run(), 1);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].key, "three");
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"two", "uncertain/delivery_outcome_unknown/-"}}));
}

TEST_F(DeliveryTest, RowsWaitingForSignInOrForTheNetworkAreSentByTheNextDelivery) {
  queue("a");
  queue("b");
  script_ = {answer(401)};
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(sent_.size(), 1u);

  // Without a token nothing is claimed.
  EXPECT_THROW(run(), vtr::bridge::RouteError);
  session_.access_token = "tok2";
  script_ = {failure(NetworkErrorKind::not_sent, false)};
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"a", "queued/gateway_unreachable/-"}, {"b", "queued/-/-"}}));

  // A failure that might have reached the gateway is not retried even when its kind says "not sent".
  script_ = {failure(NetworkErrorKind::not_sent, true)};
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(rows()["a"], "uncertain/delivery_outcome_unknown/-");

  sent_.clear();
  EXPECT_EQ(run(), 1);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].key, "b");
  EXPECT_EQ(sent_[0].bearer, "tok2");
}

TEST_F(DeliveryTest, NeedsAnAccount) {
  queue("a");
  session_.account_id.reset();
  try {
    run();
    FAIL() << "no failure";
  } catch (const vtr::bridge::RouteError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(e.code(), "verified_account_required");
  }
  EXPECT_TRUE(sent_.empty());
}

TEST(OutboxPathRule, AcceptsGatewayWritePathsOnly) {
  struct Case {
    const char* path;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{
           {"/api/items", true},
           {"/api/items/it_1?force=1&next=../x", true},
           {"/api/caf%C3%A9/x", true},
           {"/api/a%20b", true},
           {"/api/x%2Fy", true},
           {"/api/authors/1", true},
           {"/api", false},
           {"/items", false},
           {"api/items", false},
           {"", false},
           {"https://evil.example/api/x", false},
           {"//evil.example/api/x", false},
           {"/api/%252e%252e/admin", false},  // doubly encoded
           {"/api/%2525", false},
           {"/api/../admin", false},
           {"/api/x/./y", false},
           {"/api/%2e%2e/admin", false},
           {"/api/%2E./admin", false},
           {"/api/x%3F/../admin", false},  // an encoded "?" must not hide the dot segment
           {"/api/x\\y", false},
           {"/api/x%5Cy", false},
           {"/api/x#frag", false},
           {"/api/x%0Ay", false},
           {"/api/x\ty", false},
           {"/api/x y", false},  // the HTTP client could not send these as written
           {"/api/caf\xc3\xa9", false},
           {"/api/x\x7f", false},
           {"/api/auth/device/revoke", false},
           {"/api/auth", false},
           {"/api/%61uth/x", false},
           {"/api//auth/x", false},
       }) {
    EXPECT_EQ(vtr::routes::valid_outbox_path(c.path), c.valid) << c.path;
  }
}

TEST(IdempotencyKeyRule, LengthAndCharacters) {
  EXPECT_TRUE(vtr::routes::valid_idempotency_key("a"));
  EXPECT_TRUE(vtr::routes::valid_idempotency_key("Op_1.2:3-x"));
  EXPECT_TRUE(vtr::routes::valid_idempotency_key(std::string(200, 'k')));
  for (std::string bad : {std::string(), std::string(201, 'k'), std::string("a b"), std::string("a/b"),
                          std::string("é"), std::string("a\nb")})
    EXPECT_FALSE(vtr::routes::valid_idempotency_key(bad)) << bad;
}

}  // namespace
