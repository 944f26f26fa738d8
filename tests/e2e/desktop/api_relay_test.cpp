// The JSON relay through the built desktop: a signed-in account, the fake gateway, and the
// page's calls made as `main` on the console.
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/e2e/desktop/account_desktop.hpp"
#include "tests/fakes/http/answering_proxy.hpp"

namespace {

using namespace vtr::test;
using vtr::fakes::json_reply;
using vtr::fakes::RecordedRequest;
using vtr::fakes::text_reply;

// Gives the relay's error answer as text. Tests compare it with `value_json` as a string, so key
// order and spacing count. For example, 413 with "request_too_large" carries the message "request
// too large".
std::string error_json(int status, const std::string& code) {
  return R"({"status":)" + std::to_string(status) + R"(,"data":{"error":{"code":")" + code + R"(","message":")" +
         code_message(code) + R"("}}})";
}

// The answer for a request that had already left when the account became unusable. It shares
// status 503 and the code with `error_json(503, code)`; the fixed message, `request_sent` and
// `automatic_retry_allowed` tell the page not to repeat a change blindly.
std::string sent_unconfirmed_json(const std::string& code) {
  return R"({"status":503,"data":{"error":{"automatic_retry_allowed":false,"code":")" + code +
         R"(","message":"The request was sent, but account verification is still pending. Check its result after )"
         R"(account access resumes before repeating a change.","request_sent":true}}})";
}

class ApiRelay : public AccountDesktop {
 protected:
  // Calls the relay command as `main` from the console page. A driver failure is recorded as a
  // test failure and gives an empty Answer, so the caller's comparison fails too instead of
  // reading a missing value.
  webview::driver::Answer api(Json args, std::chrono::milliseconds limit = 60s) {
    auto a = client_->invoke("main", "desktop_api_request", std::move(args), std::string(kConsolePage), limit);
    EXPECT_TRUE(a) << a.error();
    return a ? *a : webview::driver::Answer{};
  }

  // What the desktop sent the gateway. The bridge runtime asks it too, on its own time (the
  // notices it polls, a pushed session it checks), and names no user agent.
  std::vector<RecordedRequest> relayed() const {
    std::vector<RecordedRequest> out;
    // The match is on the whole user agent, version included. When the version changes, this
    // string and the one in the header test must follow, or the list comes back empty.
    for (auto& r : gw_.requests())
      if (r.header("user-agent").value_or("") == "QuorlinDesktop/0.1.47") out.push_back(std::move(r));
    return out;
  }

  // Whether the bridge runtime holds a session, once it answers its health check at all.
  std::optional<bool> bridge_connected() {
    Json health = bridge_health();
    // An unreachable bridge or a reply that is no JSON object gives nullopt, which equals neither
    // true nor false. A wait for `== false` therefore cannot mistake a silent bridge for one
    // without a session.
    if (!health.is_object()) return std::nullopt;
    return health.value("connected", false);
  }
};

TEST_F(ApiRelay, TheGatewaySeesTheDeviceCredentialsAndThePageItsReply) {
  gw_.server().on("POST", "/api/things", json_reply(201, {{"id", "t1"}, {"b", {1, 2}}}));
  launch_connected();
  auto a = api({{"method", "POST"},
                {"path", "/api/things"},
                {"body", {{"name", "x"}}},
                {"headers", {{"X-Workspace-Id", "ws_1"}, {"idempotency-key", "k1"}}}});
  ASSERT_TRUE(a.resolved) << a.error;
  // Inside `data` the keys come sorted, so "b" stands before "id", while the envelope itself puts
  // `status` before `data`.
  EXPECT_EQ(a.value_json, R"({"status":201,"data":{"b":[1,2],"id":"t1"}})");
  auto reqs = relayed();
  ASSERT_FALSE(reqs.empty());
  const auto& r = reqs.back();
  EXPECT_EQ(r.path, "/api/things");
  // The page sent no credentials: at_1 is the token of the session seeded before launch, and the
  // desktop adds it.
  EXPECT_EQ(r.header("authorization").value_or(""), "Bearer at_1");
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  EXPECT_EQ(r.header("user-agent").value_or(""), "QuorlinDesktop/0.1.47");
  EXPECT_EQ(r.header("x-workspace-id").value_or(""), "ws_1");
  EXPECT_EQ(r.header("idempotency-key").value_or(""), "k1");
  EXPECT_EQ(r.body, R"({"name":"x"})");
}

// The supervisor's probes, the session push and the relay all go straight to their loopback
// peers, whatever proxy the environment names.
TEST_F(ApiRelay, AProxyInTheEnvironmentCarriesNothingForLoopbackPeers) {
  vtr::fakes::AnsweringProxy proxy;
  // The variables must be added before `launch_connected`, which copies `extra_env_` into the
  // program's environment.
  for (const auto& variable : proxy.environment()) extra_env_.push_back(variable);
  gw_.server().on("GET", "/api/things", json_reply(200, {{"id", "t1"}}));
  launch_connected();
  // The real bridge was healthy, so the session was pushed to it; it checked it at the gateway.
  ASSERT_TRUE(wait_until([&] { return bridge_connected() == true; }, 30s, 50ms));
  auto a = api({{"method", "GET"}, {"path", "/api/things"}});
  EXPECT_EQ(a.value_json, R"({"status":200,"data":{"id":"t1"}})");
  for (const auto& r : proxy.loopback_requests()) ADD_FAILURE() << "through the proxy: " << r.to_json().dump();
}

TEST_F(ApiRelay, TheGuardRefusesWithoutSendingAnything) {
  // Every route without a handler of its own answers 200, so a request that slipped past the guard
  // would show up as a success and not as some gateway error.
  gw_.server().otherwise([](const RecordedRequest& r) { return json_reply(200, {{"path", r.path}}); });
  launch_connected();
  struct Row {
    std::string method, path;
    Json headers;
  };
  // Each row breaks one rule. Resolving the dot segments of the first path gives /auth/session,
  // outside /api. "%252e" decodes to "%2e" and only then to a dot. The method must be upper case
  // and of an allowed kind. The 513-character header value is one longer than the 512 that a row
  // of `passed` carries.
  const std::vector<Row> refused = {
      {"GET", "/api/x%3F/../../auth/session", {}},  // dot segments hidden behind an escaped "?"
      {"GET", "/api/x%3f/../../auth/session", {}},
      {"GET", "/api//auth/x", {}},  // a slash-merging proxy would reach /api/auth/x
      {"GET", "/api/a#b", {}},
      {"GET", "/api/%2e%2e/x", {}},
      {"GET", "/api/a%2Fb", {}},
      {"GET", "/api/a%5cb", {}},
      {"GET", "/api/%252e", {}},
      {"GET", "/api/auth/session", {}},
      {"GET", "/api/a b", {}},
      {"GET", "/api/../auth/x", {}},
      {"GET", "/other", {}},
      {"POST", "/auth/session", {}},
      {"get", "/api/x", {}},
      {"OPTIONS", "/api/x", {}},
      {"GET", "/api/x", {{"Authorization", "Bearer other"}}},
      {"GET", "/api/x", {{"Cookie", "a=b"}}},
      {"GET", "/api/x", {{"x-workspace-id", std::string(513, 'w')}}},
      {"GET", "/api/x", {{"if-match", "a\tb"}}},
  };
  // Counted after the start, so that only what the rows cause can change the number.
  const auto before = relayed().size();
  for (const auto& row : refused) {
    Json args = {{"method", row.method}, {"path", row.path}};
    // A row with `{}` holds a null Json, and its call then has no "headers" argument at all.
    if (!row.headers.is_null()) args["headers"] = row.headers;
    auto a = api(args);
    ASSERT_TRUE(a.resolved) << row.path;
    EXPECT_EQ(a.value_json, error_json(400, "native_request_denied")) << row.method << " " << row.path;
  }
  EXPECT_EQ(relayed().size(), before) << "a refused request reached the gateway";

  // The near misses that must go through: /api/auth itself, though paths below it are refused; an
  // escape of an ordinary character ("%31" is "1"); and a header value of exactly 512 characters.
  const std::vector<Row> passed = {
      {"GET", "/api/auth", {}},
      {"GET", "/api/v%31/items?q=a%20b", {}},
      {"HEAD", "/api/x", {}},
      {"DELETE", "/api/x", {{"If-Match", std::string(512, 'e')}}},
  };
  for (const auto& row : passed) {
    Json args = {{"method", row.method}, {"path", row.path}};
    if (!row.headers.is_null()) args["headers"] = row.headers;
    auto a = api(args);
    ASSERT_TRUE(a.resolved) << row.path;
    EXPECT_TRUE(a.value["status"] == 200) << row.method << " " << row.path << ": " << a.value_json;
    const auto sent = relayed();
    ASSERT_FALSE(sent.empty()) << row.path;
    // Path and query are joined again to compare with what the page asked for.
    // "/api/v%31/items?q=a%20b" must arrive with its escapes untouched, neither decoded nor
    // encoded twice.
    EXPECT_EQ(sent.back().path + (sent.back().query.empty() ? "" : "?" + sent.back().query), row.path);
  }
}

TEST_F(ApiRelay, BodiesAndRepliesAtTheirLimits) {
  // 16 MiB, counted on the JSON text. Dumping a string adds two quotes, so `reply_limit - 2`
  // letters make a body of exactly 16,777,216 bytes and `reply_limit - 1` letters one byte too
  // many.
  const std::size_t reply_limit = 16'777'216;
  gw_.server().on("POST", "/api/echo", [](const RecordedRequest& r) { return json_reply(200, r.body.size()); });
  gw_.server().on("GET", "/api/big", text_reply(200, Json(std::string(reply_limit - 2, 'r')).dump(), "application/json"));
  gw_.server().on("GET", "/api/bigger", text_reply(200, Json(std::string(reply_limit - 1, 'r')).dump(), "application/json"));
  gw_.server().on("GET", "/api/html", text_reply(200, "<html>down</html>", "text/html"));
  gw_.server().on("DELETE", "/api/gone", text_reply(204, "", ""));
  gw_.server().on("GET", "/api/broken", json_reply(500, {{"why", "x"}}));
  launch_connected();

  const std::size_t body_limit = 8'388'608;
  // Megabytes through the driver and the relay take a while on a loaded sanitizer build.
  const auto slow = 120s;
  // The same arithmetic for requests: 8,388,606 letters and two quotes are 8,388,608 bytes, the
  // size the echo route reports back. One letter more is refused with 413, and the unchanged count
  // shows that nothing was sent.
  auto exact = api({{"method", "POST"}, {"path", "/api/echo"}, {"body", std::string(body_limit - 2, 'b')}}, slow);
  EXPECT_EQ(exact.value_json, R"({"status":200,"data":8388608})");
  const auto sent = relayed().size();
  auto over = api({{"method", "POST"}, {"path", "/api/echo"}, {"body", std::string(body_limit - 1, 'b')}}, slow);
  EXPECT_EQ(over.value_json, error_json(413, "request_too_large"));
  EXPECT_EQ(relayed().size(), sent);

  auto big = api({{"method", "GET"}, {"path", "/api/big"}}, slow);
  EXPECT_EQ(big.value["status"], 200);
  EXPECT_EQ(big.value["data"].get<std::string>().size(), reply_limit - 2);
  EXPECT_EQ(api({{"method", "GET"}, {"path", "/api/bigger"}}, slow).value_json, error_json(502, "response_too_large"));
  // A reply that is not JSON becomes a 502 even though the gateway said 200. An empty 204 is no
  // such error and gives null data, and a 500 with a JSON body reaches the page unchanged.
  EXPECT_EQ(api({{"method", "GET"}, {"path", "/api/html"}}).value_json, error_json(502, "non_json_response"));
  EXPECT_EQ(api({{"method", "DELETE"}, {"path", "/api/gone"}}).value_json, R"({"status":204,"data":null})");
  EXPECT_EQ(api({{"method", "GET"}, {"path", "/api/broken"}}).value_json, R"({"status":500,"data":{"why":"x"}})");
}

TEST_F(ApiRelay, ARelayedSessionCheckLosesItsCsrfToken) {
  launch_connected();
  // Set only after the start, so that the reconnect ran against the fake gateway's own answers.
  gw_.server().on("GET", "/auth/session", json_reply(200, {{"authenticated", true}, {"subject", "usr_1"},
                                                           {"device_id", "dev_1"}, {"csrf", "c_1"}}));
  auto a = api({{"method", "GET"}, {"path", "/auth/session"}});
  EXPECT_EQ(a.value_json, R"({"status":200,"data":{"authenticated":true,"device_id":"dev_1","subject":"usr_1"}})");

  // The same route now names usr_2, while the saved session belongs to usr_1. The page gets a 401
  // in place of the gateway's 200, and the account leaves its connected state.
  gw_.server().on("GET", "/auth/session", json_reply(200, {{"authenticated", true}, {"subject", "usr_2"}}));
  const auto since = last_seq();
  EXPECT_EQ(api({{"method", "GET"}, {"path", "/auth/session"}}).value_json, error_json(401, "session_identity_mismatch"));
  EXPECT_TRUE(wait_auth_state("account_mismatch", since, 30s));
}

TEST_F(ApiRelay, A401OnTheCurrentTokenEndsTheSessionHereAndAtTheBridge) {
  gw_.server().on("GET", "/api/me", json_reply(401, {{"detail", "expired"}}));
  // A start that gave up on a slow bridge would leave it without the session.
  extra_env_.emplace_back("VELTRANE_TEST_BRIDGE_HEALTH_LIMIT_MS", "30000");
  launch_connected();
  // The bridge must hold the session first. Otherwise the last check, that it reports none, could
  // pass without anything having been taken away.
  ASSERT_TRUE(wait_until([&] { return bridge_connected() == true; }, 30s)) << "no session at the bridge";
  const auto since = last_seq();
  // The page sees the desktop's own code, not the gateway's "expired" body.
  EXPECT_EQ(api({{"method", "GET"}, {"path", "/api/me"}}).value_json, error_json(401, "device_revoked_or_expired"));
  auto status = wait_auth_state("reauth_required", since, 30s);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["error"], "device_revoked_or_expired");
  EXPECT_TRUE(wait_until([&] { return bridge_connected() == false; }, 30s)) << "the bridge kept it";
}

TEST_F(ApiRelay, ASignOutDuringTheRequestDropsTheGatewaysReply) {
  Latch latch;
  gw_.server().on("GET", "/api/slow", [&](const RecordedRequest&) {
    latch.arrive_and_wait();
    return json_reply(200, {{"ok", true}});
  });
  launch_connected();
  // The call waits on a driver connection of its own, because `client_` is needed for the sign-out
  // while the gateway holds the reply.
  auto pending = std::async(std::launch::async, [other = std::make_shared<Client>(second_client())] {
    auto a = other->invoke("main", "desktop_api_request", {{"method", "GET"}, {"path", "/api/slow"}},
                           std::string(kConsolePage), 60s);
    return a ? a->value_json : a.error();
  });
  // Only once the gateway has the request does the sign-out begin. Signing out earlier would test
  // a request that was never sent.
  ASSERT_TRUE(latch.wait_arrived());
  const auto since = last_seq();
  auto out = invoke("desktop_auth_sign_out");
  ASSERT_TRUE(out.resolved) << out.error;
  // On a loaded machine the store's step can outlast the answer's wait, which then reports
  // "secure_store_pending"; the sign-out still ends, and the request is judged after it.
  if (out.value["state"] != "signed_out") {
    EXPECT_EQ(out.value["state"], "secure_store_pending");
    ASSERT_TRUE(wait_auth_state("signed_out", since, 30s));
  }
  // Released only after signed_out was seen, so the 200 reply meets an account that is already
  // gone.
  latch.release();
  EXPECT_EQ(pending.get(), error_json(401, "account_changed_during_request"));
}

TEST_F(ApiRelay, AGatewayThatCannotBeReachedLeavesTheAccountOffline) {
  launch_connected();
  gw_.server().stop();
  const auto since = last_seq();
  // Status 0 stands for no HTTP answer at all. The outcome is called unknown because the relay
  // cannot tell whether the request took effect.
  EXPECT_EQ(api({{"method", "GET"}, {"path", "/api/x"}}).value_json, error_json(0, "request_outcome_unknown"));
  auto status = wait_auth_state("offline", since, 30s);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["error"], "Request outcome is unconfirmed. Check its status before repeating a change.");
}

// Each request refreshes a session that lives 20 s, so each preparation writes the item twice.
class ApiRelayKeyring : public ApiRelay {
 protected:
  void SetUp() override {
    ApiRelay::SetUp();
    // Written before launch, and `launch_connected` keeps an item that already exists, so the
    // desktop starts with this short-lived session and not with the default hour.
    seed("at_1", 10);
    gw_.server().on("POST", "/auth/device/refresh", [this](const RecordedRequest&) {
      // Each refresh hands out a new token, at_r1, then at_r2, and registers it before replying,
      // so that the next request bearing it is accepted.
      std::string token = "at_r" + std::to_string(++refreshes_);
      gw_.accept_token(token, {"usr_1", "dev_1"});
      return json_reply(200, {{"access_token", token}, {"refresh_token", "rt_" + token}, {"subject", "usr_1"},
                              {"device_id", "dev_1"}, {"expires_in", 20}});
    });
    gw_.server().on("GET", "/api/slow", [this](const RecordedRequest&) {
      latch_.arrive_and_wait();
      return json_reply(200, {{"slow", true}});
    });
    gw_.server().on("GET", "/api/fast", json_reply(200, {{"fast", true}}));
  }

  // Sends /api/slow, and while the gateway holds it, lets another request's preparation write
  // the item under `marker`; then lets the slow reply go.
  std::pair<std::string, std::string> reply_during_write(const std::string& marker, const std::string& content) {
    // Each call waits on its own driver connection; this one stays free for the test's looks.
    auto call = [this](const std::string& path) {
      return std::async(std::launch::async, [other = std::make_shared<Client>(second_client()), path] {
        auto a = other->invoke("main", "desktop_api_request", {{"method", "GET"}, {"path", path}},
                               std::string(kConsolePage), 60s);
        return a ? a->value_json : a.error();
      });
    };
    auto slow = call("/api/slow");
    // Once the gateway holds the slow request, its own preparation is over. The marker placed
    // below then affects only the writes of the fast one.
    EXPECT_TRUE(latch_.wait_arrived());
    // Taken after the slow request's preparation, so that a pending state from its writes is not
    // taken for the fast one's.
    const auto since = last_seq();
    std::ofstream(dir_ / "vault" / marker) << content;
    auto fast = call("/api/fast");
    EXPECT_TRUE(wait_auth_state("secure_store_pending", since, 30s)) << "no keyring write began";
    latch_.release();
    // The slow answer is collected before the marker is removed, so its reply is judged while the
    // store is still held up.
    std::string slow_answer = slow.get();
    std::filesystem::remove(dir_ / "vault" / marker);
    return {slow_answer, fast.get()};
  }

  // Once released it stays open, so it holds back one slow request per test.
  Latch latch_;
  std::atomic<int> refreshes_{0};
};

TEST_F(ApiRelayKeyring, AReplyArrivingDuringAShortKeyringWriteIsDelivered) {
  launch_connected();
  auto [slow, fast] = reply_during_write("fault-delay-ms", "150");
  // The slow reply waits out the pending write and is not turned into an error.
  EXPECT_EQ(slow, R"({"status":200,"data":{"slow":true}})");
  EXPECT_EQ(fast, R"({"status":200,"data":{"fast":true}})");
}

TEST_F(ApiRelayKeyring, AReplyMeetingAnOpenPromptIsReportedAsSent) {
  launch_connected();
  auto [slow, fast] = reply_during_write("prompt-open", "");
  // The slow request had left before the prompt, so its answer says it was sent. The fast one was
  // stopped in its preparation and gets the plain error with the same code.
  EXPECT_EQ(slow, sent_unconfirmed_json("secure_store_pending"));
  EXPECT_EQ(fast, error_json(503, "secure_store_pending"));
}

}  // namespace
