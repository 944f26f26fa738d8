/*
 * Drives the bridge's request handling in-process and its gateway client against a fake gateway.
 * The first tests send hand-made requests through an app of stub routes behind the authentication
 * layer, then compare status, body and headers. The fixture tests build a whole bridge app pointed
 * at the fake server, with a clock they move by hand, so session state and token expiry can be
 * checked to the second; there make() has to run before app is used. The last test starts the app
 * from environment variables and pins which settings refuse the start.
 */
#include <gtest/gtest.h>

#include <regex>

#include "runtime/bridge/bridge_app.hpp"
#include "tests/fakes/gateway/fake_gateway.hpp"
#include "tests/runtime/bridge/test_support.hpp"

namespace {

using namespace vtr::bridge;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kBridge = "bridge-token-0123456789";
// Long enough that kNative.substr(1), 63 of the same letter, makes a near miss differing from the
// real token in length alone.
const std::string kNative(64, 'n');

// Each route stands for one outcome: a plain 200, a captured path parameter, an ordinary
// exception, a deliberate error answer and an echoed JSON body.
HttpApp make_app(bool native_owned = true) {
  HttpApp app("t", "1");
  BridgeSettings s;
  s.bridge_token = kBridge;
  s.native_owned = native_owned;
  s.native_token = kNative;
  // This layer also answers for paths no route matches: /health/ without a token gives 401, and
  // the router's 404 shows up once the token is sent.
  app.use(authenticate(s));
  auto ok = [](Request&) { return Reply::json(200, {{"ok", true}}); };
  app.routes().add("GET", "/health", ok);
  app.routes().add("GET", "/status", ok);
  app.routes().add("GET", "/native/thing", ok);
  app.routes().add("GET", "/orders/{id}/state", [](Request& r) { return Reply::json(200, {{"id", r.params["id"]}}); });
  // The explicit return type is needed because a lambda that only throws would otherwise deduce
  // void.
  app.routes().add("GET", "/boom", [](Request&) -> Reply { throw std::runtime_error("boom"); });
  app.routes().add("GET", "/fail", [](Request&) -> Reply { throw route_error(409, "some_code"); });
  app.routes().add("POST", "/body", [](Request& r) { return Reply::json(200, r.json_object_body()); });
  return app;
}

// Hands the request straight to handle(), so no socket or HTTP parsing takes part and the header
// names arrive exactly as the test spelled them.
Reply call(const HttpApp& app, std::string method, std::string path, Headers headers = {}, std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return app.handle(r);
}

// The rows pin precedence. Origin is judged before tokens: a right native token with a foreign
// origin gives 403, not 401. An origin that /health accepts still gets 401 on the native route.
// The open /health goes by path, not method, so POST without a token reaches the router and gives
// 405. The Bearer scheme ignores case but allows a single space, and an empty x-bridge-token falls
// back to Authorization.
TEST(Middleware, OrderOfChecksAndTheirAnswers) {
  const HttpApp app = make_app();
  struct Case {
    std::string method, path;
    Headers headers;
    int status;
    // Empty skips the comparison, as in the 422 rows, where the status and headers alone are
    // pinned.
    std::string body;
    // True for whatever gets past authentication, including the router's 404 and 405 and a
    // handler's 409 or 422.
    bool passed;  // carries Cache-Control
  } cases[] = {
      {"GET", "/health", {}, 200, R"({"ok":true})", true},
      {"GET", "/health", {{"Origin", ""}}, 200, R"({"ok":true})", true},
      {"GET", "/health", {{"Origin", "veltrane://localhost"}}, 200, R"({"ok":true})", true},
      {"GET", "/health", {{"Origin", "http://veltrane.localhost"}}, 200, R"({"ok":true})", true},
      {"GET", "/health", {{"Origin", "http://localhost:3100"}}, 200, R"({"ok":true})", true},
      {"GET", "/health", {{"Origin", "http://localhost:3101"}}, 403, R"({"error":{"code":"bridge_origin_denied"}})", false},
      {"GET", "/health/", {}, 401, R"({"error":{"code":"bridge_unauthorized"}})", false},
      {"GET", "/health/", {{"x-bridge-token", kBridge}}, 404, R"({"detail":"Not Found"})", true},
      {"POST", "/health", {}, 405, R"({"detail":"Method Not Allowed"})", true},
      {"GET", "/status", {{"Authorization", "BEARER " + kBridge}}, 200, R"({"ok":true})", true},
      {"GET", "/status", {{"Authorization", "Bearer  " + kBridge}}, 401, R"({"error":{"code":"bridge_unauthorized"}})", false},
      {"GET", "/status", {{"x-bridge-token", kBridge + "x"}}, 401, R"({"error":{"code":"bridge_unauthorized"}})", false},
      {"GET", "/status", {{"x-bridge-token", ""}, {"Authorization", "bearer " + kBridge}}, 200, R"({"ok":true})", true},
      {"GET", "/native/thing", {{"x-native-token", kNative}}, 200, R"({"ok":true})", true},
      {"GET", "/native/thing", {}, 401, R"({"error":{"code":"native_auth_required"}})", false},
      {"GET", "/native/thing", {{"x-native-token", kNative.substr(1)}}, 401, R"({"error":{"code":"native_auth_required"}})", false},
      {"GET", "/native/thing", {{"x-native-token", kNative}, {"Origin", "veltrane://localhost"}}, 401,
       R"({"error":{"code":"native_auth_required"}})", false},
      // The bridge token does not open the native routes.
      {"GET", "/native/thing", {{"x-bridge-token", kBridge}}, 401, R"({"error":{"code":"native_auth_required"}})", false},
      {"GET", "/native/thing", {{"x-native-token", kNative}, {"Origin", "https://evil"}}, 403,
       R"({"error":{"code":"bridge_origin_denied"}})", false},
      {"GET", "/orders/o1/state", {{"x-bridge-token", kBridge}}, 200, R"({"id":"o1"})", true},
      {"GET", "/fail", {{"x-bridge-token", kBridge}}, 409, R"({"detail":{"error":{"code":"some_code"}}})", true},
      {"POST", "/body", {{"x-bridge-token", kBridge}}, 422, "", true},
      {"POST", "/body", {{"x-bridge-token", kBridge}}, 422, "", true},
  };
  // No row sends an id, so each answer must carry a generated one: twelve characters from the
  // digits and the lower-case letters without i, l, o and u.
  const std::regex made("^req_[0-9a-hjkmnp-tv-z]{12}$");
  for (const auto& c : cases) {
    Reply r = call(app, c.method, c.path, c.headers);
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    // Fatal on purpose, since the next line dereferences the optional.
    ASSERT_TRUE(r.header("x-request-id"));
    EXPECT_TRUE(std::regex_match(*r.header("x-request-id"), made));
    // A refused request must have no Cache-Control at all; comparing with nullopt fails on a
    // different value as well as on no-store.
    EXPECT_EQ(r.header("cache-control"), c.passed ? std::optional<std::string>("no-store") : std::nullopt);
  }
}

// The same token gives 200 in the default app, so the 401 here comes from native_owned alone.
TEST(Middleware, NotNativeOwnedRefusesEveryNativeRequest) {
  const HttpApp app = make_app(false);
  EXPECT_EQ(call(app, "GET", "/native/thing", {{"x-native-token", kNative}}).status, 401);
}

// Without tokens, /health passes while the other two are refused with 401, so both kinds of answer
// are covered. The id is found whatever the case of the header name and comes back without its
// surrounding spaces.
TEST(Middleware, IncomingRequestIdKeptOnEveryAnswer) {
  const HttpApp app = make_app();
  for (const char* path : {"/health", "/status", "/native/thing"}) {
    Reply r = call(app, "GET", path, {{"X-Request-Id", " abc-12345 "}});
    EXPECT_EQ(r.header("x-request-id"), "abc-12345") << path;
  }
}

// An exception that is no route error loses even the x-request-id and Cache-Control that other
// answers carry. Its text goes to the callback and stays out of the body.
TEST(Routes, UnexpectedErrorIsPlain500WithoutHeaders) {
  HttpApp app = make_app();
  std::string logged;
  app.on_unexpected_error = [&](const std::string& what) { logged = what; };
  Reply r = call(app, "GET", "/boom", {{"x-bridge-token", kBridge}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error");
  // rfind with position 0 is a prefix test, so a charset suffix is allowed.
  EXPECT_EQ(r.content_type.rfind("text/plain", 0), 0u);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_EQ(logged, "boom");
}

// Two of the bad bodies, [1] and "text", are valid JSON but not objects, so parsing alone is not
// enough to pass. The detail is a non-empty array here, unlike the plain string of a 404.
TEST(Routes, BodyValidation) {
  const HttpApp app = make_app();
  Headers h{{"x-bridge-token", kBridge}};
  for (const char* body : {"", "[1]", "{oops", "\"text\""}) {
    Reply r = call(app, "POST", "/body", h, body);
    EXPECT_EQ(r.status, 422) << body;
    auto detail = nlohmann::json::parse(r.body)["detail"];
    EXPECT_TRUE(detail.is_array() && !detail.empty()) << r.body;
  }
  EXPECT_EQ(call(app, "POST", "/body", h, R"({"a":1})").body, R"({"a":1})");
}

// Runs the id layer without authentication. The handler sets its own header first, yet the id must
// end up in front of it, so the layer has to insert and not append.
TEST(RequestIdLayer, StoresTheIdAndPutsTheHeaderFirst) {
  HttpApp app("t", "1");
  app.use(request_id_middleware());
  std::optional<std::string> seen;
  app.routes().add("GET", "/x", [&](Request& r) {
    // Reads back what the layer stored on the request before the handler ran.
    seen = from_request(r);
    Reply reply = Reply::json(200, nullptr);
    reply.set_header("A", "1");
    return reply;
  });
  Reply r = call(app, "GET", "/x", {{"x-request-id", "abcdefgh1"}});
  EXPECT_EQ(seen, "abcdefgh1");
  ASSERT_FALSE(r.headers.empty());
  EXPECT_EQ(r.headers.front(), (std::pair<std::string, std::string>{"x-request-id", "abcdefgh1"}));
}

// ---- session and gateway client against the fake gateway

struct Gateway : ::testing::Test {
  // Declared before app so that app is destroyed first, while the server it points at still
  // exists.
  vtr::fakes::FakeGateway gateway;
  // In seconds. The app reads it through a lambda, so a change takes effect on its next look at
  // the clock.
  double now = 1'700'000'000.0;
  std::unique_ptr<BridgeApp> app;

  // Replaces any earlier app, so the session starts empty, while the fake gateway keeps its
  // handlers and recorded requests.
  void make(bool native_owned) {
    BridgeSettings s;
    s.bridge_token = kBridge;
    s.native_owned = native_owned;
    s.native_token = kNative;
    s.gateway = gateway.origin();
    app = std::make_unique<BridgeApp>(s, nullptr, [this] { return now; });
  }
  // Folds a call's outcome into one comparable string, such as "503 gateway_unreachable", or "ok"
  // when nothing is thrown. Other exceptions pass through and fail the test.
  static std::string code_of(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const RouteError& e) {
      return std::to_string(e.status()) + " " + e.code();
    }
    return "ok";
  }
};

TEST_F(Gateway, RequestCarriesBearerKeyAndJsonBodyOnly) {
  make(true);
  gateway.server().on("POST", "/api/x", vtr::fakes::json_reply(201, {{"ok", true}}));
  // The query is given as part of the path and must reach the server split off from it.
  auto reply = app->gateway().request_gateway("POST", "/api/x?y=1", nlohmann::json{{"k", "v"}}, std::string("tok"),
                                              std::string("key-1"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 201);
  auto seen = gateway.requests().at(0);
  EXPECT_EQ(seen.path, "/api/x");
  EXPECT_EQ(seen.query, "y=1");
  EXPECT_EQ(seen.header("authorization"), "Bearer tok");
  EXPECT_EQ(seen.header("idempotency-key"), "key-1");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_FALSE(seen.header("user-agent"));
  EXPECT_FALSE(seen.header("x-request-id"));
  EXPECT_EQ(nlohmann::json::parse(seen.body), (nlohmann::json{{"k", "v"}}));
}

TEST_F(Gateway, RedirectIsReturnedNotFollowed) {
  make(true);
  gateway.server().on("GET", "/api/r", vtr::fakes::redirect_reply(302, gateway.origin() + "/api/elsewhere"));
  auto reply = app->gateway().request_gateway("GET", "/api/r");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 302);
  // One recorded request proves that the Location target was not fetched.
  EXPECT_EQ(gateway.requests().size(), 1u);
}

// Statuses 400 and 429 keep their number, while 404 and 500 turn into 502. A 200 must hold a JSON
// object, but its fields are not looked at here: {"any": 1} passes, and accept_tokens does the
// finer checks.
TEST_F(Gateway, TokenRequestFailures) {
  make(false);
  struct Case {
    vtr::fakes::Reply reply;
    std::string want;
  } cases[] = {
      {vtr::fakes::json_reply(400, {{"e", 1}}), "400 device_authentication_failed"},
      {vtr::fakes::json_reply(429, {}), "429 device_authentication_failed"},
      {vtr::fakes::json_reply(500, {}), "502 device_authentication_failed"},
      {vtr::fakes::json_reply(404, {}), "502 device_authentication_failed"},
      {vtr::fakes::text_reply(200, "<html>"), "502 invalid_device_token_response"},
      {vtr::fakes::json_reply(200, nlohmann::json::array()), "502 invalid_device_token_response"},
      {vtr::fakes::json_reply(200, {{"any", 1}}), "ok"},
  };
  for (const auto& c : cases) {
    gateway.on_token(c.reply);
    EXPECT_EQ(code_of([&] { app->token_request("/auth/device/token", {{"code", "c"}}); }), c.want);
  }
  // The malformed replies and the final success come after the rows that set this, so they neither
  // overwrite nor clear it.
  EXPECT_EQ(app->session().last_error, "device_authentication_failed");
  EXPECT_FALSE(gateway.requests().back().header("authorization"));
}

TEST_F(Gateway, UnreachableGatewayMarksTheSession) {
  make(false);
  // Stopped after make(), which has already taken the origin, so the app holds an address where
  // nothing listens.
  gateway.server().stop();
  // Set by hand so that the drop to false can be seen.
  app->session().connected = true;
  EXPECT_EQ(code_of([&] { app->token_request("/auth/device/token", {}); }), "503 gateway_unreachable");
  EXPECT_FALSE(app->session().connected);
  EXPECT_EQ(app->session().last_error, "gateway_unreachable");
}

TEST_F(Gateway, AcceptTokensChecksTheReply) {
  make(false);
  using vtr::fakes::FakeGateway;
  vtr::fakes::Identity id{"usr_1", "dev_1"};
  // Lifetimes of 0 and 86401 seconds are refused, and 86400 is accepted further down, so the upper
  // bound is inclusive. A JSON true is not taken as a number.
  struct Case {
    nlohmann::json reply;
    std::string want;
  } cases[] = {
      {FakeGateway::token_reply("at", id), "ok"},
      {FakeGateway::token_reply("", id), "502 invalid_device_token_response"},
      {FakeGateway::token_reply("at", {"acct_1", "dev_1"}), "502 invalid_device_token_response"},
      {FakeGateway::token_reply("at", {"usr_1", ""}), "502 invalid_device_token_response"},
      {FakeGateway::token_reply("at", id, 0), "502 invalid_device_token_response"},
      {FakeGateway::token_reply("at", id, 86401), "502 invalid_device_token_response"},
      {[&] { auto r = FakeGateway::token_reply("at", id); r["expires_in"] = true; return r; }(),
       "502 invalid_device_token_response"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(code_of([&] { app->session().accept_tokens(c.reply); }), c.want) << c.reply.dump();

  auto& s = app->session();
  s.accept_tokens(FakeGateway::token_reply("at2", id, 86400, "rt2"));
  EXPECT_EQ(s.access_token, "at2");
  EXPECT_EQ(s.refresh_token, "rt2");
  // The reply gives a lifetime and the session stores a point in time: 1700000000 + 86400 =
  // 1700086400.
  EXPECT_DOUBLE_EQ(s.expires_at, now + 86400);
  EXPECT_TRUE(s.connected);
  // With the flag set, going from usr_1 to usr_2 counts as an error and also drops the account
  // already held.
  EXPECT_EQ(code_of([&] { s.accept_tokens(FakeGateway::token_reply("at3", {"usr_2", "dev_1"}), true); }),
            "401 device_identity_changed");
  EXPECT_FALSE(s.account_id);
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.describe().find("at2"), std::string::npos);
}

TEST_F(Gateway, AccessTokenRefreshesOnlyWhenNotNativeOwned) {
  using vtr::fakes::FakeGateway;
  vtr::fakes::Identity id{"usr_1", "dev_1"};
  for (bool native_owned : {false, true}) {
    make(native_owned);
    SCOPED_TRACE(native_owned);
    EXPECT_EQ(code_of([&] { app->access_token(); }), "401 verified_account_required");
    // Ten seconds of life is the deciding case: a native-owned app still hands the token out,
    // while the other finds it too near its end and refreshes at once.
    app->session().accept_tokens(FakeGateway::token_reply("old", id, 10, "rt"));
    gateway.on_refresh(vtr::fakes::json_reply(200, FakeGateway::token_reply("new", id, 3600, "rt2")));
    if (native_owned) {
      EXPECT_EQ(app->access_token(), "old");
      // One second past the expiry. A native-owned app does not refresh, so the caller gets an
      // error and the session is disconnected.
      now += 11;
      EXPECT_EQ(code_of([&] { app->access_token(); }), "401 device_authentication_required");
      EXPECT_FALSE(app->session().connected);
    } else {
      EXPECT_EQ(app->access_token(), "new");
      auto body = nlohmann::json::parse(gateway.requests().back().body);
      EXPECT_EQ(body, (nlohmann::json{{"device_id", "dev_1"}, {"refresh_token", "rt"}}));
      // Leaves five seconds on the new token, which forces another refresh, this time refused by
      // the gateway.
      now += 3600 - 5;
      gateway.on_refresh(vtr::fakes::json_reply(401, {}));
      EXPECT_EQ(code_of([&] { app->access_token(); }), "401 device_authentication_failed");
      EXPECT_FALSE(app->session().access_token);
      EXPECT_FALSE(app->session().refresh_token);
      // A refused refresh clears both tokens but keeps the account.
      EXPECT_EQ(app->session().account_id, "usr_1");
    }
    // The clock belongs to the fixture, so the next pass would otherwise start with it moved.
    now = 1'700'000'000.0;
  }
}

// A native token needs 32 characters, but only when the owner is exactly "native"; with "Native"
// even 31 let the start go ahead. The gateway must use https and have no path beyond a single
// slash.
TEST(CreateBridgeApp, RefusalsAndTheMadeBridgeToken) {
  bridge_test::TempDir data;
  struct Case {
    std::vector<std::pair<const char*, std::string>> vars;
    std::string want;  // "" for a start
  } cases[] = {
      {{{"BRIDGE_AUTH_OWNER", "native"}, {"BRIDGE_NATIVE_TOKEN", std::string(31, 'x')}}, "native_bridge_secret_required"},
      {{{"BRIDGE_AUTH_OWNER", "Native"}, {"BRIDGE_NATIVE_TOKEN", std::string(31, 'x')}}, ""},
      {{{"BRIDGE_AUTH_OWNER", "native"}, {"BRIDGE_NATIVE_TOKEN", std::string(32, 'x')}}, ""},
      {{{"GATEWAY_URL", "http://gw.example"}}, "bridge_requires_secure_gateway"},
      {{{"GATEWAY_URL", "https://gw.example/api"}}, "invalid_gateway_origin"},
  };
  for (const auto& c : cases) {
    bridge_test::ScopedEnv env;
    env.set("VELTRANE_DATA_DIR", data.path().string());
    env.set("GATEWAY_URL", "https://gw.example/");
    env.set("BRIDGE_TOKEN", "  given  ");
    // Set after the defaults so that a row can override GATEWAY_URL.
    for (const auto& [k, v] : c.vars) env.set(k, v);
    std::string got;
    try {
      auto app = create_bridge_app();
      // The surrounding spaces are trimmed, and below the gateway loses its trailing slash.
      EXPECT_EQ(app->settings().bridge_token, "given");
      EXPECT_EQ(app->settings().gateway, "https://gw.example");
    } catch (const StartRefusal& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want);
  }
  bridge_test::ScopedEnv env;
  env.set("VELTRANE_DATA_DIR", data.path().string());
  env.set("GATEWAY_URL", "https://gw.example");
  // Blank counts as not given, so the start makes a token itself.
  env.set("BRIDGE_TOKEN", "   ");
  auto app = create_bridge_app();
  EXPECT_EQ(app->settings().bridge_token.size(), 43u);
  // The made token is also written back to the environment, where later readers in this process
  // find the same value.
  EXPECT_EQ(std::getenv("BRIDGE_TOKEN"), app->settings().bridge_token);
  EXPECT_TRUE(std::filesystem::is_directory(data.path() / "ventures"));
}

}  // namespace
