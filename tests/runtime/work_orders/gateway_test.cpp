// The work-order gateway protocol over a scripted request function, and the identity-bound
// request over the bridge's session with a scripted transport.
#include <gtest/gtest.h>

#include "tests/runtime/work_orders/codes.hpp"

#include <map>

#include "runtime/work_orders/gateway.hpp"

using namespace vtr::work_orders;
using nlohmann::json;

using work_orders_test::code_of;

namespace {

// Lower case matters: the same length in upper case is refused as a changed identity. It also
// serves as the digest of an observation that was never made.
const std::string kDigest(64, 'b');

// A small scripted server for one work order. `order` answers the bare order path, `replies`
// answers the paths below it, and `sent` keeps what was asked. Tests edit these between calls to
// change what the gateway sees next.
struct Script {
  json order{{"id", "wo1"}, {"venture_id", "v1"}, {"device_id", "dev_1"}, {"state", "approved"}, {"review_digest", kDigest}};
  std::map<std::string, json> replies{{"/capabilities", {{"available", true}}},
                                      {"/authority", {{"current", true}}},
                                      {"/claim", {{"state", "claimed"}, {"review_digest", kDigest}, {"id", "wo1"},
                                                  {"device_id", "dev_1"}, {"execution_id", "dex_7"}}}};
  std::vector<std::string> sent;

  // The function captures `this`, so the script must stay in place for as long as a gateway uses
  // it. The request body is ignored.
  RequestFn fn() {
    return [this](std::string_view method, const std::string& path, const std::optional<json>&) {
      // Leaves only the part after the order's own path: ".../wo1/claim" becomes "/claim", and the
      // order itself becomes an empty string, logged as "GET " with a trailing space. It works for
      // venture v1 and order wo1 only.
      std::string sub = path.substr(std::string("/api/ventures/v1/device-work-orders/wo1").size());
      sent.push_back(std::string(method) + " " + sub);
      if (sub.empty()) return order;
      if (sub == "/claim") {
        // A claim changes the order too, so that later reads find it claimed under the same
        // execution id as the reply. Without this, the steps after a claim would see an order that
        // is still approved.
        order["state"] = "claimed";
        order["execution_id"] = replies["/claim"].value("execution_id", json());
      }
      // A path with no scripted reply yields JSON null, because the map lookup creates an empty
      // entry.
      return replies[sub];
    };
  }
};

// The claim is sent at most once. Refusals found before the POST (state, capability, identity)
// leave it unattempted, while a POST with an unusable reply counts as attempted but not claimed,
// and a second `claim` is then refused without regard to how the first ended.
TEST(WorkOrderGateway, ClaimsOnceAndKeepsTheAttemptWhateverTheReply) {
  struct Case {
    const char* name;
    std::function<void(Script&)> edit;
    std::string code;
    bool attempted;
  } cases[] = {
      {"confirmed", [](Script&) {}, "", true},
      {"execution id with a hyphen", [](Script& s) { s.replies["/claim"]["execution_id"] = "dex-1"; }, "native_claim_unconfirmed", true},
      {"another review digest in the reply", [](Script& s) { s.replies["/claim"]["review_digest"] = std::string(64, 'c'); },
       "native_claim_unconfirmed", true},
      {"order pending", [](Script& s) { s.order["state"] = "pending"; }, "native_order_not_approved", false},
      {"execution unavailable", [](Script& s) { s.replies["/capabilities"]["available"] = 1; }, "native_execution_unavailable", false},
      {"order of another device", [](Script& s) { s.order["device_id"] = "dev_2"; }, "native_order_identity_changed", false},
      {"digest in upper case", [](Script& s) { s.order["review_digest"] = std::string(64, 'B'); }, "native_order_identity_changed", false},
  };
  for (const auto& c : cases) {
    Script s;
    c.edit(s);
    WorkOrderGateway g("v1", "wo1", "dev_1", s.fn());
    EXPECT_EQ(code_of([&] { g.claim(); }), c.code) << c.name;
    EXPECT_EQ(g.claim_attempted(), c.attempted) << c.name;
    EXPECT_EQ(g.claimed(), c.code.empty()) << c.name;
    // Counted after the first `claim` and before the repeat, so it shows whether that one call
    // reached the server.
    std::size_t claims = std::count(s.sent.begin(), s.sent.end(), "POST /claim");
    EXPECT_EQ(claims, c.attempted ? 1u : 0u) << c.name;
    if (c.attempted) {
      EXPECT_EQ(code_of([&] { g.claim(); }), "native_claim_already_attempted") << c.name;
    }
  }
}

TEST(WorkOrderGateway, EveryAuthorisedStepRereadsTheOrderAndItsAuthority) {
  Script s;
  WorkOrderGateway g("v1", "wo1", "dev_1", s.fn());
  // Before a claim there is no execution to speak for, so both calls are refused.
  EXPECT_EQ(code_of([&] { g.current(); }), "native_claim_required");
  EXPECT_EQ(code_of([&] { g.stop_receipt(kDigest, true); }), "native_claim_required");
  g.claim();
  // Drops the claim's own requests, so that the list below holds just the three made by
  // `admit_effect`: the order, its authority, then the admission.
  s.sent.clear();
  s.replies["/effects/admit"] = {{"admitted_now", true}};
  EXPECT_TRUE(g.admit_effect("din_1", kDigest, kDigest));
  EXPECT_EQ(s.sent, (std::vector<std::string>{"GET ", "GET /authority", "POST /effects/admit"}));
  // The string "true" is not the boolean, and the effect is not admitted.
  s.replies["/effects/admit"] = {{"admitted_now", "true"}};
  EXPECT_FALSE(g.admit_effect("din_1", kDigest, kDigest));

  // One thing is wrong at a time: each value is put back before the next is changed, so each code
  // can be tied to its cause.
  s.replies["/authority"]["current"] = false;
  EXPECT_EQ(code_of([&] { g.current(); }), "native_order_authority_unconfirmed");
  s.replies["/authority"]["current"] = true;
  // The claim was confirmed as dex_7, so an order now running as dex_8 belongs to another
  // execution even though its state is still claimed.
  s.order["execution_id"] = "dex_8";
  EXPECT_EQ(code_of([&] { g.current(); }), "native_order_not_executing");
  s.order["execution_id"] = "dex_7";
  s.order["review_digest"] = std::string(64, 'c');
  EXPECT_EQ(code_of([&] { g.read(); }), "native_order_identity_changed");
}

TEST(WorkOrderGateway, ADecisionMustBeAProposalForTheSameObservation) {
  decision::Observation o;
  o.revision = "r";
  o.application = "com.google.Chrome";
  o.goal = "g";
  // Taken once the observation is filled in; the replies must name this digest to be accepted for
  // `o`.
  std::string digest = o.digest();
  struct Case {
    const char* name;
    json reply;
    std::string code;
  } cases[] = {
      {"proposal", {{"authority", "proposal_only"}, {"candidate", {{"operation", "wait"}, {"target", nullptr}, {"observation_digest", digest}}}}, ""},
      {"not a proposal", {{"authority", "granted"}, {"candidate", {{"operation", "wait"}, {"target", nullptr}, {"observation_digest", digest}}}},
       "native_decision_response_invalid"},
      {"extra field", {{"authority", "proposal_only"}, {"candidate", {{"operation", "wait"}, {"target", nullptr}, {"observation_digest", digest}, {"x", 1}}}},
       "native_decision_response_invalid"},
      {"missing target", {{"authority", "proposal_only"}, {"candidate", {{"operation", "wait"}, {"observation_digest", digest}}}},
       "native_decision_response_invalid"},
      {"other observation", {{"authority", "proposal_only"}, {"candidate", {{"operation", "wait"}, {"target", nullptr}, {"observation_digest", kDigest}}}},
       "native_decision_observation_changed"},
  };
  // The candidate must have exactly the expected fields: a null target is accepted, but a missing
  // target or an additional key makes the reply invalid. A well-formed candidate for another
  // digest gets a code of its own.
  for (const auto& c : cases) {
    Script s;
    s.replies["/browser-decision"] = c.reply;
    WorkOrderGateway g("v1", "wo1", "dev_1", s.fn());
    g.claim();
    EXPECT_EQ(code_of([&] { g.decide("din_1", o); }), c.code) << c.name;
  }
  // The ids are checked on construction, before any request. They become parts of the request
  // path, where the slash in "v/1" would add a segment.
  EXPECT_EQ(code_of([] { WorkOrderGateway("v/1", "wo1", "dev_1", [](auto, auto&, auto&) { return json(); }); }),
            "native_order_identity_invalid");
  EXPECT_EQ(code_of([] { WorkOrderGateway("v1", "wo1", "", [](auto, auto&, auto&) { return json(); }); }),
            "native_order_identity_invalid");
}

// The bound request over a bridge session with a scripted transport.
class BoundRequest : public ::testing::Test {
 protected:
  // Sets up a connected session whose clock is fixed at 1000 and whose token expires at 5000, so
  // expiry plays no part in these tests. The transport reads `next_` at the time of the call,
  // which lets `answer` be used after construction.
  BoundRequest() {
    vtr::bridge::BridgeSettings settings;
    settings.native_owned = true;
    settings.gateway = "https://gw.test";
    app_ = std::make_unique<vtr::bridge::BridgeApp>(
        settings, [this](const vtr::http::Request&) { return vtr::bridge::GatewayResult(next_); }, [] { return 1000.0; });
    auto& s = app_->session();
    s.account_id = "usr_a";
    s.device_id = "dev_1";
    s.access_token = "tok_a";
    s.expires_at = 5000;
    s.connected = true;
    // The identity repeats the session's gateway, account and device. Requests are bound to these
    // values, so a later change of the session's account makes them fail.
    request_ = bound_request(*app_, Identity{"https://gw.test", "usr_a", "dev_1"});
  }
  void answer(long status, std::string body) {
    vtr::http::Response r;
    r.status = status;
    r.body = std::move(body);
    next_ = r;
  }
  std::string call() {
    return code_of([&] { request_("GET", "/api/x", std::nullopt); });
  }

  // Declared before the app and the request so that it is destroyed after them; the transport
  // inside the app reads it.
  vtr::http::Response next_;
  std::unique_ptr<vtr::bridge::BridgeApp> app_;
  RequestFn request_;
};

// Builds a valid JSON object of exactly `n` bytes. The head takes 8 and the tail 2, so 262144
// gives 262134 letters of padding. `n` must be at least 10, or the unsigned subtraction wraps.
std::string object_of_size(std::size_t n) {
  std::string head = "{\"pad\":\"", tail = "\"}";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

// A rejection means the server gave a readable JSON answer that can't be used; unconfirmed means
// the answer itself can't be relied on, being too large or not JSON. The two size cases sit on
// either side of the 262144-byte limit.
TEST_F(BoundRequest, TellsRefusalsFromUnconfirmedExchanges) {
  struct Case {
    const char* name;
    long status;
    std::string body;
    std::string code;
  } cases[] = {
      {"262144 bytes", 200, object_of_size(262144), ""},
      {"262145 bytes", 200, object_of_size(262145), "native_worker_request_unconfirmed"},
      {"404 with a JSON object", 404, "{\"detail\":\"missing\"}", "native_worker_upstream_rejected"},
      {"404 with HTML", 404, "<html>missing</html>", "native_worker_request_unconfirmed"},
      {"a JSON list", 200, "[1]", "native_worker_upstream_rejected"},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    EXPECT_EQ(call(), c.code) << c.name;
  }
}

TEST_F(BoundRequest, A401OrAnotherAccountEndsTheWorkersRequests) {
  answer(401, "{\"detail\":\"expired\"}");
  EXPECT_EQ(call(), "native_worker_upstream_rejected");
  EXPECT_FALSE(app_->session().connected);
  // A good answer is waiting, so the refusal comes from the session that the 401 disconnected and
  // not from the reply.
  answer(200, "{}");
  EXPECT_EQ(call(), "native_worker_account_changed");

  app_->session().connected = true;
  EXPECT_EQ(call(), "");
  // The session is still connected here; the different account alone ends the requests.
  app_->session().account_id = "usr_b";
  EXPECT_EQ(call(), "native_worker_account_changed");
}

}  // namespace
