/*
 * Runs NativeHttp::send against servers on the local machine and checks both what the caller gets
 * and what went over the wire. FakeHttpServer answers by route and records the requests it
 * receives, while RawPeer works on the bare connection and can break an exchange midway. Results
 * fall on two sides. An HTTP answer gives an auth::Reply, and so does a request or reply that is
 * over its size limit. An exchange that fails gives a NetworkError, whose sent flag is checked
 * case by case at the end.
 */
#include "desktop/account/http.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "tests/fakes/http/fake_server.hpp"
#include "tests/fakes/http/raw_peer.hpp"

namespace {

using namespace vtr::account;
using namespace std::chrono_literals;
using vtr::fakes::FakeHttpServer;
using vtr::fakes::RawPeer;

// Sends a GET with no bearer, body or extra headers. The client is built inside the call, so in
// the proxy test it comes to life with the proxy variables already set.
vtr::Result<auth::Reply, NetworkError> get(const std::string& origin, const std::string& path = "/p",
                                           std::chrono::milliseconds timeout = 15s) {
  NativeHttp http(timeout);
  return http.send(origin, "GET", path, std::nullopt, std::nullopt, {});
}

// A port on which nothing listens.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one on bind and getsockname reads it back. The
  // socket is closed without ever listening, so a connection to that port is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(NativeHttp, EveryHttpReplyBecomesAReply) {
  FakeHttpServer server;
  server.on("GET", "/no-content", vtr::fakes::text_reply(204, ""));
  server.on("GET", "/html", vtr::fakes::text_reply(200, "<html><body>hi</body></html>", "text/html"));
  server.on("GET", "/json-as-text", vtr::fakes::text_reply(200, R"({"b":1,"a":[true]})", "text/plain"));
  server.on("GET", "/missing", vtr::fakes::json_reply(404, {{"error", "nope"}}));
  server.on("GET", "/down", vtr::fakes::json_reply(503, {{"retry", false}}));
  auto moved = vtr::fakes::redirect_reply(302, "/elsewhere");
  // /moved must hand over its own JSON body, while /moved-empty has none and must give null.
  moved.body = R"({"moved":true})";
  server.on("GET", "/moved", moved);
  server.on("GET", "/moved-empty", vtr::fakes::redirect_reply(302, "/elsewhere"));
  // The target exists so that a followed redirect would succeed and leave a record, which the loop
  // over the requests looks for.
  server.on("GET", "/elsewhere", vtr::fakes::json_reply(200, {{"followed", true}}));
  struct Case {
    const char* path;
    std::uint16_t status;
    nlohmann::json data;
  };
  // An empty body gives null data under both 204 and 302. JSON is recognised by parsing, not by
  // content type: text/plain holding JSON keeps its 200, while HTML sent with 200 becomes a 502
  // with the code non_json_response.
  const Case cases[] = {
      {"/no-content", 204, nullptr},
      {"/html", 502, {{"error", {{"code", "non_json_response"}, {"message", "non json response"}}}}},
      {"/json-as-text", 200, {{"a", {true}}, {"b", 1}}},
      {"/missing", 404, {{"error", "nope"}}},
      {"/down", 503, {{"retry", false}}},
      {"/moved", 302, {{"moved", true}}},
      {"/moved-empty", 302, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = get(server.origin(), c.path);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->data, c.data);
  }
  for (const auto& req : server.requests()) EXPECT_NE(req.path, "/elsewhere") << "redirects are not followed";
  // Compared as text because comparing JSON values would not see key order: status comes before
  // data, which a sorted nlohmann::json object would reverse.
  EXPECT_EQ(auth::Reply::error(502, "non_json_response").to_text(),
            R"({"status":502,"data":{"error":{"code":"non_json_response","message":"non json response"}}})");
}

TEST(NativeHttp, RequestCarriesBearerBodyAndHeadersAsGiven) {
  FakeHttpServer server;
  server.otherwise([](const vtr::fakes::RecordedRequest&) { return vtr::fakes::json_reply(200, {{"ok", true}}); });
  NativeHttp http;
  nlohmann::json body = {{"z", 1}, {"a", "é"}};
  auto r = http.send(server.origin(), "PATCH", "/api/a%2Fb/./c?x=1&y=%20", std::string("tok-123"), body,
                     {{"x-workspace-id", "ws_1"}, {"idempotency-key", "k"}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(server.requests().size(), 1u);
  const auto req = server.requests()[0];
  EXPECT_EQ(req.method, "PATCH");
  EXPECT_EQ(req.path, "/api/a%2Fb/./c") << "the path is neither decoded nor normalised";
  EXPECT_EQ(req.query, "x=1&y=%20");
  EXPECT_EQ(req.header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), "QuorlinDesktop/0.1.47");
  EXPECT_EQ(req.header("x-workspace-id"), "ws_1");
  EXPECT_EQ(req.header("idempotency-key"), "k");
  // A default Accept header added by an HTTP library would show up here.
  EXPECT_EQ(req.header("Accept"), std::nullopt);
  // Keys come out sorted, a before z although the body was built the other way round, and the
  // accented letter stays as its two UTF-8 bytes instead of an ASCII escape.
  EXPECT_EQ(req.body, "{\"a\":\"\xC3\xA9\",\"z\":1}");

  auto bare = get(server.origin(), "/auth/session");
  ASSERT_TRUE(bare.ok());
  // The PATCH is already recorded at index 0. Without a bearer and a body, the matching headers
  // must be absent, not just empty.
  const auto plain = server.requests()[1];
  EXPECT_EQ(plain.header("Authorization"), std::nullopt);
  EXPECT_EQ(plain.header("Content-Type"), std::nullopt);
  EXPECT_EQ(plain.body, "");
}

TEST(NativeHttp, ProxySettingsAreIgnored) {
  FakeHttpServer server;
  server.on("GET", "/p", vtr::fakes::json_reply(200, {{"direct", true}}));
  // A client that honoured these variables would be refused at the closed port, so a 200 from the
  // server proves a direct connection.
  std::string bogus = "http://127.0.0.1:" + std::to_string(closed_port());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(name, bogus.c_str(), 1);
  auto r = get(server.origin());
  // Cleared before the assertions, because a failing ASSERT returns from the test and would leave
  // the variables set for later ones.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->data, (nlohmann::json{{"direct", true}}));
}

TEST(NativeHttp, ReplySizeLimitIsSixteenMebibytes) {
  FakeHttpServer server;
  // White space keeps the parse cheap; the size is what counts.
  std::string fits = "[7]" + std::string(kMaxReplyBytes - 3, ' ');
  // Exactly kMaxReplyBytes long: three bytes for [7], the rest spaces. The extra space in /over
  // passes the limit by a single byte.
  server.on("GET", "/fits", vtr::fakes::text_reply(200, fits, "application/json"));
  server.on("GET", "/over", vtr::fakes::text_reply(200, fits + " ", "application/json"));
  auto ok = get(server.origin(), "/fits");
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->data, nlohmann::json::array({7}));
  auto over = get(server.origin(), "/over");
  // An oversized reply still counts as a reply, a 502 made on the client side, and not as a
  // NetworkError.
  ASSERT_TRUE(over.ok()) << over.error().message;
  EXPECT_EQ(*over, auth::Reply::error(502, "response_too_large"));
}

TEST(NativeHttp, OversizedBodyIsRefusedBeforeAnythingIsSent) {
  FakeHttpServer server;
  server.otherwise([](const vtr::fakes::RecordedRequest&) { return vtr::fakes::json_reply(200, nullptr); });
  NativeHttp http;
  // A JSON string's compact text is its content plus two quotes.
  nlohmann::json fits = std::string(kMaxRequestBodyBytes - 2, 'x');
  // With its quotes this one is kMaxRequestBodyBytes + 1 long, while fits lands exactly on the
  // limit.
  nlohmann::json over = std::string(kMaxRequestBodyBytes - 1, 'x');
  auto refused = http.send(server.origin(), "POST", "/api/x", std::nullopt, over, {});
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(*refused, auth::Reply::error(413, "request_too_large"));
  EXPECT_TRUE(server.requests().empty());
  auto sent = http.send(server.origin(), "POST", "/api/x", std::nullopt, fits, {});
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  EXPECT_EQ(sent->status, 200);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body.size(), kMaxRequestBodyBytes);
}

// A failed exchange is never a reply: it is a NetworkError telling whether the request may
// have reached the gateway.
TEST(NativeHttp, FailedSendsAreClassifiedBySent) {
  RawPeer close_after(RawPeer::close_after_request());
  RawPeer garbage(RawPeer::answer("this is not HTTP\r\n\r\n"));
  // Promises 100 bytes, sends 4 and stalls, so the client has a valid status and header but never
  // the whole body.
  RawPeer half_body(RawPeer::answer_then_stall("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\""));
  RawPeer silent([](RawPeer::Connection& c) {
    c.read_request();
    c.stall();
  });
  struct Case {
    const char* name;
    std::string origin;
    std::string method;
    bool sent;
  };
  const Case cases[] = {
      {"connection refused", "http://127.0.0.1:" + std::to_string(closed_port()), "GET", false},
      {"method not a token", close_after.origin(), "GE T", false},
      {"empty method", close_after.origin(), "", false},
      {"closed after the request", close_after.origin(), "POST", true},
      {"not an HTTP answer", garbage.origin(), "GET", true},
      {"body cut short", half_body.origin(), "GET", true},
      {"time-out after sending", silent.origin(), "GET", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept short because half_body and silent stall, so those cases last until the time-out runs
    // out.
    NativeHttp http(400ms);
    auto r = http.send(c.origin, c.method, "/api/x", std::nullopt, nlohmann::json{{"a", 1}}, {});
    ASSERT_FALSE(r.ok()) << "status " << r->status;
    EXPECT_EQ(r.error().sent, c.sent) << r.error().message;
  }
  // Three cases point at close_after, but only the POST may reach it. The method with a space and
  // the empty one must fail before a request is written.
  EXPECT_TRUE(close_after.raw_requests().size() == 1u) << "an unusable method is never sent";
}

}  // namespace
