// The bridge's session, notice and outbox routes, black-box: the built program against a fake
// gateway.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tests/fakes/gateway/fake_gateway.hpp"
#include "tests/runtime/routes/bridge_harness.hpp"

using namespace bridge_blackbox;
using vtr::fakes::FakeGateway;
using vtr::fakes::json_reply;
using vtr::fakes::RecordedRequest;
using vtr::fakes::text_reply;

namespace {

// The bridge runs as a separate program on the real clock, so expiries here are taken from wall
// time and cannot be pinned as in an in-process test.
double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The expiry is fixed when the body is built, not when it is sent, so a body kept for later has
// less time left.
std::string session_body(double expires_in = 600, const std::string& token = "tok_a") {
  nlohmann::json b{{"account_id", "usr_a"}, {"device_id", "dev_1"}, {"access_token", token},
                   {"expires_at", now_s() + expires_in}};
  return b.dump();
}

class BridgeRoutes : public ::testing::Test {
 protected:
  // The token and the fallback handler are set up before the bridge starts, and the bridge is
  // given the gateway's origin, so the gateway has to exist first.
  void SetUp() override {
    gateway_.accept_token("tok_a", {"usr_a", "dev_1"});
    // Writes under /api/ are answered by `deliver`, counted per idempotency key.
    gateway_.server().otherwise([this](const RecordedRequest& r) {
      std::function<vtr::fakes::Reply(const RecordedRequest&)> f;
      {
        // The handler is copied under the lock and called after it is released. A slow handler
        // therefore does not block a test that reads deliveries() or installs another handler
        // meanwhile.
        std::lock_guard lock(mu_);
        // The count goes up before the handler answers, so it measures arrivals: refused and
        // stalled deliveries count too. A request with no key is counted under the empty string.
        ++deliveries_[r.header("idempotency-key").value_or("")];
        f = deliver_;
      }
      return f ? f(r) : json_reply(200, {{"ok", true}});
    });
    runtime_.emplace(dir_.path() / "data", gateway_.origin(), native_owned());
    std::string error;
    ASSERT_TRUE(runtime_->start(error)) << error;
  }

  // SetUp calls this rather than a constructor, so an override in a derived fixture decides how
  // the bridge is started.
  virtual bool native_owned() const { return true; }
  Runtime& rt() { return *runtime_; }

  // The session carries tok_a, which SetUp made the gateway accept. A failed ASSERT here leaves
  // this helper but does not end the calling test.
  void push_session() {
    Answer a = rt().native("POST", "/native/session", session_body());
    ASSERT_EQ(a.status, 200) << a.body;
  }

  // Returns a copy taken under the lock, because the gateway's handler updates the map while the
  // test is running.
  std::map<std::string, int> deliveries() {
    std::lock_guard lock(mu_);
    return deliveries_;
  }
  // The new handler applies to deliveries that arrive after this call; one that has already copied
  // the old handler finishes with it.
  void on_delivery(std::function<vtr::fakes::Reply(const RecordedRequest&)> f) {
    std::lock_guard lock(mu_);
    deliver_ = std::move(f);
  }

  // Each comparison adds 0 or 1. The recorded path excludes the query string, so the path argument
  // must be given without one.
  std::size_t count(const std::string& method, const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : gateway_.requests()) n += r.method == method && r.path == path;
    return n;
  }

  // The key travels in the header here; tests that want it in the body call the route directly.
  Answer outbox(const std::string& key, const nlohmann::json& op) {
    return rt().bridge("POST", "/outbox", op.dump(), {{"Idempotency-Key", key}});
  }

  TempFolder dir_;
  FakeGateway gateway_;
  std::optional<Runtime> runtime_;
  std::mutex mu_;
  std::map<std::string, int> deliveries_;
  std::function<vtr::fakes::Reply(const RecordedRequest&)> deliver_;
};

TEST_F(BridgeRoutes, PushedSessionIsCheckedThenConfirmedAtTheGateway) {
  struct Bad {
    const char* name;
    nlohmann::json edit;  // merged into a good body; null values are set, not removed
  };
  // This body is reused for every bad case, so each refusal comes from the one field that the edit
  // changes.
  auto good = nlohmann::json::parse(session_body());
  std::vector<std::pair<const char*, nlohmann::json>> bad{
      {"refresh_token null", {{"refresh_token", nullptr}}},
      {"refresh_token text", {{"refresh_token", "rt"}}},
      {"expires_at boolean", {{"expires_at", true}}},
      {"expires_at beyond an hour", {{"expires_at", now_s() + 3700}}},
      {"expires_at past", {{"expires_at", now_s() - 1}}},
      {"expires_at text", {{"expires_at", "9999999999"}}},
      {"account_id without usr_", {{"account_id", "acc_a"}}},
      {"device_id empty", {{"device_id", ""}}},
      {"access_token empty", {{"access_token", ""}}},
      {"access_token too long", {{"access_token", std::string(16385, 't')}}},
  };
  for (const auto& [name, edit] : bad) {
    SCOPED_TRACE(name);
    // Signing in before each bad push gives the refusal something to undo. Without it, the
    // signed-out status checked at the end of the round would hold even if a refused push left the
    // old session in place.
    push_session();
    nlohmann::json body = good;
    for (auto& [k, v] : edit.items()) body[k] = v;
    // Taken after push_session(), which itself asks the gateway. An unchanged count then shows
    // that the bad body was refused locally, without an identity request.
    std::size_t asked = count("GET", "/auth/session");
    Answer a = rt().native("POST", "/native/session", body.dump());
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, R"({"detail":{"error":{"code":"invalid_native_session"}}})");
    EXPECT_EQ(count("GET", "/auth/session"), asked);
    // A refused push leaves the bridge signed out.
    EXPECT_EQ(rt().bridge("GET", "/status").body,
              R"({"connected":false,"last_error":null,"account_id":null,"device_id":null,"pending":0})");
  }
  // Valid JSON that is not an object gets 422, while an object with a bad field gets 400.
  EXPECT_EQ(rt().native("POST", "/native/session", "[1]").status, 422);

  struct Identity {
    const char* name;
    vtr::fakes::Reply reply;
    int status;
    const char* code;
  };
  // Here the body is good and the gateway's answer decides. A refusal, another subject or an
  // authenticated value of 1 instead of true all mean the identity is not confirmed, hence 401. An
  // answer that is not JSON says nothing about the identity and is reported as 503.
  for (const Identity& c : std::vector<Identity>{
           {"refused", json_reply(401, {{"authenticated", false}}), 401, "native_session_identity_mismatch"},
           {"other subject", json_reply(200, {{"authenticated", true}, {"subject", "usr_b"}}), 401,
            "native_session_identity_mismatch"},
           {"authenticated not exactly true", json_reply(200, {{"authenticated", 1}, {"subject", "usr_a"}}), 401,
            "native_session_identity_mismatch"},
           {"2xx not JSON", text_reply(200, "<html>"), 503, "gateway_unreachable"},
       }) {
    SCOPED_TRACE(c.name);
    gateway_.server().on("GET", "/auth/session", c.reply);
    Answer a = rt().native("POST", "/native/session", session_body());
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.code(), c.code);
  }

  gateway_.server().on("GET", "/auth/session",
                       json_reply(200, {{"authenticated", true}, {"subject", "usr_a"}, {"device_id", "dev_1"}}));
  // Emptying the log lets the next check count just the requests caused by the following push.
  gateway_.server().clear_requests();
  // 3599 seconds keeps the expiry one second inside the one-hour limit when the bridge compares it
  // with its own clock.
  Answer a = rt().native("POST", "/native/session", session_body(3599));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ok":true,"account_id":"usr_a","device_id":"dev_1"})");
  auto seen = gateway_.requests();
  // One accepted push costs exactly one gateway request, the identity check carrying the pushed
  // token.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok_a");
  EXPECT_EQ(rt().bridge("GET", "/status").body,
            R"({"connected":true,"last_error":null,"account_id":"usr_a","device_id":"dev_1","pending":0})");

  EXPECT_EQ(rt().native("POST", "/native/clear").body, R"({"ok":true})");
  EXPECT_EQ(rt().bridge("GET", "/status").json()["account_id"], nullptr);
}

TEST_F(BridgeRoutes, NoticesAndAcknowledgementsAreRelayedWithTheirStatusMapping) {
  EXPECT_EQ(rt().native("GET", "/native/notices").code(), "verified_account_required");
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 21; ++i) many.push_back("n" + std::to_string(i));
  // Each value breaks one rule: 21 ids, an empty id, an id of 101 characters, a number as id, and
  // text in place of a list. No session exists yet, so getting 400 rather than the missing-account
  // error shows that the ids are checked first.
  for (const nlohmann::json& ids : {many, nlohmann::json::array({""}), nlohmann::json::array({std::string(101, 'x')}),
                                    nlohmann::json::array({1}), nlohmann::json("n1")}) {
    Answer a = rt().native("POST", "/native/notices/ack", nlohmann::json{{"ids", ids}}.dump());
    EXPECT_EQ(a.status, 400) << ids.dump();
    EXPECT_EQ(a.code(), "invalid_notice_ack");
  }
  push_session();

  // The listing has a raw umlaut and puts "notices" before "next". Parsing and dumping it with
  // sorted keys would swap those two, so an equal answer shows that the gateway's text is passed
  // on unchanged.
  const std::string listing = R"({"notices":[{"id":"n1","title":"Grüße"}],"next":null})";
  struct Case {
    const char* name;
    vtr::fakes::Reply reply;
    int status;
    std::string body;  // the exact answer
  };
  // Builds the exact error body around a code; the two routes differ in that code alone.
  auto failed = [](const char* code) { return std::string(R"({"detail":{"error":{"code":")") + code + "\"}}}"; };
  for (bool ack : {false, true}) {
    const char* code = ack ? "notice_ack_failed" : "notice_delivery_failed";
    // The body is judged before the status: anything that is not JSON, including an empty 200,
    // becomes 503. With JSON, 401, 403 and 429 keep their status, while other failures and a 200
    // that holds a list become 502.
    for (const Case& c : std::vector<Case>{
             {"object", text_reply(200, listing, "application/json"), 200, listing},
             {"500 html", text_reply(500, "<html>oops</html>", "text/html"), 503, failed("gateway_unreachable")},
             {"500 object", json_reply(500, {{"error", "x"}}), 502, failed(code)},
             {"401", json_reply(401, {{"error", "x"}}), 401, failed(code)},
             {"403", json_reply(403, nlohmann::json::object()), 403, failed(code)},
             {"429", json_reply(429, nlohmann::json::object()), 429, failed(code)},
             {"404", json_reply(404, nlohmann::json::object()), 502, failed(code)},
             {"2xx list", json_reply(200, nlohmann::json::array()), 502, failed(code)},
             {"2xx empty", text_reply(200, ""), 503, failed("gateway_unreachable")},
         }) {
      SCOPED_TRACE(std::string(ack ? "ack " : "notices ") + c.name);
      Answer a;
      if (ack) {
        gateway_.on_ack(c.reply);
        a = rt().native("POST", "/native/notices/ack", R"({"ids":["n1","n2"]})");
      } else {
        gateway_.on_notices(c.reply);
        a = rt().native("GET", "/native/notices");
      }
      // The session is pushed once before both loops, so a 401 from these routes does not sign the
      // bridge out: the 403 case that follows still reaches the gateway.
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.body, c.body);
    }
  }
  for (const auto& r : gateway_.requests()) {
    // The log also holds identity checks and notice listings, which have other paths and are
    // skipped.
    if (r.path != "/api/desktop/notices/ack") continue;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, R"({"ids":["n1","n2"]})");
    EXPECT_EQ(r.header("authorization"), "Bearer tok_a");
  }
  // Nine is one request per row of the table. The five malformed lists sent nothing, and no failed
  // acknowledgement was tried again.
  EXPECT_EQ(count("POST", "/api/desktop/notices/ack"), 9u);
}

TEST_F(BridgeRoutes, OutboxQueuesAndDeliversEachWriteOnceWithItsKey) {
  nlohmann::json op{{"method", "patch"}, {"path", "/api/items/it_1?x=1"}, {"body", {{"b", 1}, {"a", "é"}}}};
  // A write refused for want of an account is not stored, which is why the same key still counts
  // as new after the session is pushed.
  EXPECT_EQ(outbox("op-1", op).code(), "verified_account_required");
  push_session();

  Answer first = outbox("op-1", op);
  EXPECT_EQ(first.body,
            R"({"idempotency_key":"op-1","replayed":false,"already_sent":false,"state":"delivered","sent":true})");
  // The push's identity check is in the log as well, so the writes are picked out by path prefix.
  std::vector<RecordedRequest> writes;
  for (const auto& r : gateway_.requests())
    if (r.path.rfind("/api/items", 0) == 0) writes.push_back(r);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].method, "PATCH");
  // The recorded request holds path and query apart; joining them shows that the query survived
  // the queue.
  EXPECT_EQ(writes[0].path + "?" + writes[0].query, "/api/items/it_1?x=1");
  EXPECT_EQ(writes[0].header("idempotency-key"), "op-1");
  EXPECT_EQ(writes[0].header("authorization"), "Bearer tok_a");
  EXPECT_EQ(writes[0].body, R"({"a":"\u00e9","b":1})");

  // The same write again is answered from the store; the same key with another write is refused.
  Answer again = outbox("op-1", op);
  // "replayed" says that the key was already known, and "already_sent" that its write had been
  // delivered before this call.
  EXPECT_EQ(again.body,
            R"({"idempotency_key":"op-1","replayed":true,"already_sent":true,"state":"delivered","sent":true})");
  nlohmann::json other = op;
  other["body"]["b"] = 2;
  Answer conflict = outbox("op-1", other);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, R"({"detail":{"error":{"code":"idempotency_conflict"}}})");
  // Neither the repeat nor the conflicting write reached the gateway, so the count is still that
  // of the first delivery.
  EXPECT_EQ(deliveries()["op-1"], 1);

  // A write the gateway refuses in substance stays listed and holds back nothing.
  on_delivery([](const RecordedRequest&) { return json_reply(200, {{"ok", false}}); });
  Answer refused = rt().bridge("POST", "/outbox",
                               R"({"path":"/api/notes","body":null,"idempotency_key":"op-2"})");
  // The gateway answered 200, but "ok" is false in its body, so the write is recorded as rejected.
  // This request takes its key from the body and names no method, which makes it a POST.
  EXPECT_EQ(refused.body, R"({"idempotency_key":"op-2","replayed":false,"already_sent":false,)"
                          R"("state":"rejected","sent":false,"error":"upstream_rejected"})");
  Answer listed = rt().bridge("GET", "/outbox");
  auto items = listed.json()["items"];
  // Just op-2 is listed: op-1 was delivered, and delivered writes drop out of the listing.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["method"], "POST");
  EXPECT_EQ(items[0]["response_status"], 200);
  EXPECT_EQ(items[0]["body"], nullptr);
  EXPECT_EQ(rt().bridge("GET", "/status").json()["pending"], 1);
  // Replay skips a rejected write but still counts it as remaining, so op-2 is not sent a second
  // time.
  EXPECT_EQ(rt().bridge("POST", "/outbox/replay").body, R"({"replayed":0,"remaining":1})");
  EXPECT_EQ(deliveries()["op-2"], 1);
}

TEST_F(BridgeRoutes, OutboxRefusesKeysAndOperationsItMustNotSend) {
  push_session();
  struct Case {
    const char* name;
    std::optional<std::string> header;
    nlohmann::json body;
    const char* code;
  };
  // The first three rows fail on the key, the rest on the operation. In the doubly encoded row,
  // %252e decodes once to %2e and a second time to a dot, so a single decoding pass would not
  // reveal the dot segment.
  for (const Case& c : std::vector<Case>{
           {"no key", std::nullopt, {{"path", "/api/x"}}, "idempotency_required"},
           {"key with a blank", "a b", {{"path", "/api/x"}}, "idempotency_required"},
           {"key not text", std::nullopt, {{"path", "/api/x"}, {"idempotency_key", 7}}, "idempotency_required"},
           {"GET", "k", {{"method", "GET"}, {"path", "/api/x"}}, "invalid_outbox_operation"},
           {"no path", "k", {{"method", "POST"}}, "invalid_outbox_operation"},
           {"outside /api/", "k", {{"path", "/auth/device/revoke"}}, "invalid_outbox_operation"},
           {"doubly encoded", "k", {{"path", "/api/%252e%252e/admin"}}, "invalid_outbox_operation"},
           {"dot segment", "k", {{"path", "/api/items/../admin"}}, "invalid_outbox_operation"},
           {"encoded dot segment", "k", {{"path", "/api/%2e%2e/admin"}}, "invalid_outbox_operation"},
           {"account endpoint", "k", {{"path", "/api/auth/sessions"}}, "invalid_outbox_operation"},
           {"absolute URL", "k", {{"path", "https://elsewhere.example/api/x"}}, "invalid_outbox_operation"},
       }) {
    SCOPED_TRACE(c.name);
    httplib::Headers h;
    // With no value the header is left out altogether, so the bridge has to look for a key in the
    // body.
    if (c.header) h.emplace("Idempotency-Key", *c.header);
    Answer a = rt().bridge("POST", "/outbox", c.body.dump(), h);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.code(), c.code);
  }
  // Checked once after the loop: none of the refused operations was sent, and the empty listing
  // shows that none was stored either.
  EXPECT_TRUE(deliveries().empty());
  EXPECT_EQ(rt().bridge("GET", "/outbox").body, R"({"items":[]})");
  // The body's key serves when no header is given.
  EXPECT_EQ(rt().bridge("POST", "/outbox", R"({"method":"DELETE","path":"/api/x/1","idempotency_key":"b.k:1"})")
                .json()["sent"],
            true);
  // A key with a dot and a colon is accepted and reaches the gateway unchanged.
  EXPECT_EQ(deliveries()["b.k:1"], 1);
}

TEST_F(BridgeRoutes, BridgeTokenRoutesOfANativeOwnedBridge) {
  push_session();
  struct Case {
    const char* path;
    std::optional<std::string> body;
    int status;
    std::string answer;
  };
  // /connect appears twice: with a ws_url it is refused, and without a body it answers from the
  // pushed session. Its "replayed" is 0 because nothing is queued.
  for (const Case& c : std::vector<Case>{
           {"/auth/pkce/start", std::nullopt, 409, R"({"detail":{"error":{"code":"native_auth_required"}}})"},
           {"/auth/pkce/complete", R"({"code":"c"})", 409, R"({"detail":{"error":{"code":"native_auth_required"}}})"},
           {"/disconnect", std::nullopt, 409, R"({"detail":{"error":{"code":"native_auth_required"}}})"},
           {"/dispatch", R"({"task":"x"})", 409,
            R"({"detail":{"error":{"code":"remote_dispatch_requires_authorized_work_orders"}}})"},
           {"/connect", R"({"ws_url":"wss://x"})", 409,
            R"({"detail":{"error":{"code":"remote_dispatch_requires_authorized_work_orders"}}})"},
           {"/connect", std::nullopt, 200, R"({"ok":true,"connected":true,"replayed":0})"},
       }) {
    Answer a = rt().bridge("POST", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body, c.answer) << c.path;
  }
  // An identity the gateway no longer confirms signs the bridge out.
  gateway_.revoke_token("tok_a");
  // The same call succeeded in the table above; what changed is that the gateway has stopped
  // accepting the token.
  EXPECT_EQ(rt().bridge("POST", "/connect").code(), "device_authentication_required");
  EXPECT_EQ(rt().bridge("GET", "/status").json()["account_id"], nullptr);
}

// Runs the same setup with a bridge that does its own sign-in, so no session is pushed and the
// PKCE routes are open.
class BrowserSignIn : public BridgeRoutes {
 protected:
  bool native_owned() const override { return false; }
};

TEST_F(BrowserSignIn, StartThenCompleteSignsInAndDisconnectSignsOut) {
  EXPECT_EQ(rt().bridge("POST", "/auth/pkce/complete", R"({"code":"c1"})").code(), "pkce_incomplete_or_expired");
  Answer started = rt().bridge("POST", "/auth/pkce/start", R"({"device_name":"My Mac"})");
  ASSERT_EQ(started.status, 200) << started.body;
  std::string challenge = started.json()["code_challenge"];
  // An S256 challenge is a SHA-256 digest in unpadded base64url: 256 bits at 6 bits a character
  // take 43 characters.
  EXPECT_EQ(challenge.size(), 43u);
  // The device name is form-encoded, so its blank turns into a plus sign.
  EXPECT_EQ(started.json()["authorize_url"], gateway_.origin() + "/auth/device/approve?code_challenge=" + challenge +
                                                 "&code_challenge_method=S256&device_name=My+Mac");
  // An empty code gets the same error as a missing start, yet it does not use up the started
  // sign-in, which is completed further down.
  EXPECT_EQ(rt().bridge("POST", "/auth/pkce/complete", R"({"code":""})").code(), "pkce_incomplete_or_expired");

  // A refused exchange keeps the verifier for another try.
  gateway_.on_token(json_reply(400, {{"error", "bad_code"}}));
  Answer refused = rt().bridge("POST", "/auth/pkce/complete", R"({"code":"c1"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.code(), "device_authentication_failed");
  gateway_.on_token(json_reply(200, FakeGateway::token_reply("tok_p", {"usr_p", "dev_p"})));
  Answer done = rt().bridge("POST", "/auth/pkce/complete", R"({"code":"c1"})");
  EXPECT_EQ(done.body, R"({"ok":true,"account_id":"usr_p","device_id":"dev_p","gateway":")" + gateway_.origin() +
                           R"("})");
  std::vector<RecordedRequest> exchanges;
  for (const auto& r : gateway_.requests())
    if (r.path == "/auth/device/token") exchanges.push_back(r);
  // Two exchanges, one refused and one accepted: the attempts made before the start and with an
  // empty code did not reach the gateway.
  ASSERT_EQ(exchanges.size(), 2u);
  auto sent = nlohmann::json::parse(exchanges[1].body);
  EXPECT_EQ(sent["code"], "c1");
  // PKCE allows verifiers of 43 to 128 characters.
  EXPECT_EQ(sent["code_verifier"].get<std::string>().size(), 86u);
  // Equal bodies mean that the second try sent the same verifier as the refused one.
  EXPECT_EQ(exchanges[0].body, exchanges[1].body);
  // The verifier is spent.
  EXPECT_EQ(rt().bridge("POST", "/auth/pkce/complete", R"({"code":"c1"})").code(), "pkce_incomplete_or_expired");

  EXPECT_EQ(rt().bridge("GET", "/status").json()["account_id"], "usr_p");
  EXPECT_EQ(rt().bridge("POST", "/disconnect").body, R"({"ok":true})");
  EXPECT_EQ(rt().bridge("GET", "/status").json()["connected"], false);
  EXPECT_EQ(rt().bridge("GET", "/status").json()["account_id"], nullptr);
}

// Returns 0 if the file cannot be read by stat, so a comparison with 0600 fails instead of passing
// on a missing file. The mask drops the file type and keeps the permission bits.
mode_t file_mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(BridgeRoutes, KilledWhileDeliveringLosesNothingAndSendsNothingTwice) {
  push_session();
  fs::path db = dir_.path() / "data" / "bridge_outbox.sqlite";
  EXPECT_EQ(file_mode(db), 0600u);

  // A first write answered 401 leaves the session unconnected, so the next writes only queue.
  on_delivery([](const RecordedRequest&) { return json_reply(401, nlohmann::json::object()); });
  // This attempt is the first of the two arrivals expected for w0 at the end of the test.
  EXPECT_EQ(outbox("w0", {{"path", "/api/w"}, {"body", 0}}).json()["state"], "auth_required");
  std::vector<std::string> keys{"w0"};
  for (int i = 1; i <= 5; ++i) {
    std::string key = "w" + std::to_string(i);
    keys.push_back(key);
    EXPECT_EQ(outbox(key, {{"path", "/api/w"}, {"body", i}}).json()["state"], "queued");
  }

  // The third delivery stalls at the gateway; the bridge is killed while it waits.
  std::atomic<bool> stalled{false};
  on_delivery([&](const RecordedRequest& r) {
    if (r.header("idempotency-key") == "w2") {
      // The flag is raised before the reply is held back, so once the test sees it, w2 has arrived
      // and the bridge is waiting. The 60-second delay far exceeds the 10-second poll limit, so
      // the kill falls inside the wait.
      stalled = true;
      vtr::fakes::Reply slow = json_reply(200, {{"ok", true}});
      slow.delay = std::chrono::seconds(60);
      return slow;
    }
    return json_reply(200, {{"ok", true}});
  });
  push_session();
  // The call blocks while w2 stalls, so it needs its own thread. Its answer is ignored, because
  // the bridge dies before it can give one.
  std::thread replay([&] { (void)rt().bridge("POST", "/outbox/replay"); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!stalled && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(stalled);
  // The kill has to come before the join: the replay call is stuck behind the stalled delivery and
  // ends when the bridge does.
  rt().kill();
  replay.join();

  std::string error;
  ASSERT_TRUE(rt().start(error)) << error;
  EXPECT_EQ(file_mode(db), 0600u);
  push_session();
  Answer after = rt().bridge("POST", "/outbox/replay");
  // Of the six writes, w0 and w1 were delivered before the kill. Replay sends w3, w4 and w5, which
  // makes 3, and w2 is the 1 that remains.
  EXPECT_EQ(after.body, R"({"replayed":3,"remaining":1})");

  auto listed = rt().bridge("GET", "/outbox").json()["items"];
  std::set<std::string> uncertain;
  for (const auto& item : listed) {
    EXPECT_EQ(item["state"], "uncertain") << item.dump();
    EXPECT_EQ(item["last_error"], "interrupted_delivery");
    uncertain.insert(item["idempotency_key"].get<std::string>());
  }
  // The gateway may or may not have acted on w2, so the restarted bridge lists it as uncertain
  // instead of sending it again.
  EXPECT_EQ(uncertain, std::set<std::string>{"w2"});
  auto seen = deliveries();
  for (const std::string& key : keys) {
    // w0 was answered 401 once and then delivered.
    int expected = key == "w0" ? 2 : 1;
    // w2 counts as 1 although the bridge never got its answer, because arrivals are counted before
    // the reply is made.
    EXPECT_EQ(seen[key], expected) << key;
  }
  EXPECT_EQ(file_mode(db), 0600u);
}

}  // namespace
