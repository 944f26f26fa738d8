// The client against fake peers on 127.0.0.1: failure classes, caps, redirects, proxy,
// exact wire bytes, HEAD, streaming and TLS.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "common/http/http.hpp"
#include "tests/fakes/http/fake_server.hpp"
#include "tests/fakes/http/raw_peer.hpp"
#include "tests/fakes/http/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using vtr::fakes::FakeHttpServer;
using vtr::fakes::RawPeer;
using vtr::fakes::raw_response;
using vtr::http::CapMode;
using vtr::http::Client;
using vtr::http::NetworkErrorKind;
using vtr::http::Redirects;
using vtr::http::Request;
using Clock = std::chrono::steady_clock;

// A port that refuses connections: bound once to learn a free number, then closed.
int dead_port() {
  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads the
  // number back. The socket is bound but never listens.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The kernel stores the port in network byte order; ntohs makes it a plain number for use in a
  // URL.
  return ntohs(addr.sin_port);
}

// The 5 second limit makes a client that hangs fail its test instead of blocking the run.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  r.timeout = 5s;
  return r;
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // The old value has to be remembered before setenv overwrites it.
  void set(const char* name, const std::string& value) {
    remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    remember(name);
    ::unsetenv(name);
  }
  // Restores in reverse, so a name changed twice ends at its first saved value. If X was "1", then
  // unset, then set to "2", the list holds "1" and nullopt; undoing backwards unsets X and then
  // sets it to "1".
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  // nullopt stands for a variable that was not set, which differs from one set to an empty string.
  // The value is copied because getenv's pointer need not outlive a later setenv.
  void remember(const char* name) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// tune may be null when the plain request will do. status is the one expected inside the error:
// nullopt if the peer broke off before a response head, or the received status if the failure came
// during the body.
struct FailureCase {
  const char* name;
  RawPeer::Script script;
  std::function<void(Request&)> tune;
  NetworkErrorKind kind;
  bool may_have_been_sent;
  std::optional<long> status;
};

TEST(HttpClientFailures, EachFailureIsClassified) {
  // Declares a million bytes but carries three, so the bytes received stay far below the cap of
  // 10.
  const std::string long_head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nabc";
  const std::vector<FailureCase> cases = {
      {"accepted then closed before reading", RawPeer::close_at_once(), nullptr,
       NetworkErrorKind::broken_after_send, true, std::nullopt},
      {"closed after the request", RawPeer::close_after_request(), nullptr, NetworkErrorKind::broken_after_send,
       true, std::nullopt},
      {"no answer within the time-out", RawPeer::stall_after_request(), [](Request& r) { r.timeout = 300ms; },
       NetworkErrorKind::timed_out, true, std::nullopt},
      {"no answer within the idle limit", RawPeer::stall_after_request(),
       [](Request& r) { r.idle_timeout = 300ms; }, NetworkErrorKind::timed_out, true, std::nullopt},
      {"half a body, then closed", RawPeer::answer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345"), nullptr,
       NetworkErrorKind::broken_after_send, true, 200},
      {"body one byte over the cap", RawPeer::answer(raw_response(200, {}, "12345678901")),
       [](Request& r) { r.body_cap = 10; }, NetworkErrorKind::too_large, true, 200},
      // The peer never sends the promised body: only a check of the declared length can end this in time.
      {"declared length over the cap", RawPeer::answer_then_stall(long_head), [](Request& r) { r.body_cap = 10; },
       NetworkErrorKind::too_large, true, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a peer of its own, since the script is fixed when the peer is made.
    RawPeer peer(c.script);
    Request req = get(peer.url("/x"));
    if (c.tune) c.tune(req);
    const auto started = Clock::now();
    auto res = Client().send(req);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().kind, c.kind) << res.error().message;
    // Once the connection was accepted the client cannot know how much the peer acted on, so each
    // case here reports that the request may have been sent.
    EXPECT_EQ(res.error().may_have_been_sent, c.may_have_been_sent);
    EXPECT_EQ(res.error().status, c.status);
    // 3 seconds is below the 5 that get() allows, so a case ended only by that general limit fails
    // here.
    EXPECT_LT(Clock::now() - started, 3s);
  }
}

// With a refused connection no byte of the request can have left, the one situation so far where
// repeating it cannot cause a second effect.
TEST(HttpClientFailures, RefusedConnectionWasSurelyNotSent) {
  auto res = Client().send(get("http://127.0.0.1:" + std::to_string(dead_port()) + "/x"));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind, NetworkErrorKind::not_sent);
  EXPECT_FALSE(res.error().may_have_been_sent);
  EXPECT_EQ(res.error().status, std::nullopt);
}

// Malformed methods, headers and URLs have to be caught from the Request alone. The kinds are
// split: invalid_request for the method, headers, user agent or body, and bad_url for the address
// or its scheme.
TEST(HttpClientFailures, RequestsUnfitForTheWireAreRefusedBeforeConnecting) {
  RawPeer peer(RawPeer::close_after_request());
  struct Case {
    const char* name;
    std::function<void(Request&)> tune;
    NetworkErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"method with a space", [](Request& r) { r.method = "GE T"; }, NetworkErrorKind::invalid_request},
      {"empty method", [](Request& r) { r.method = ""; }, NetworkErrorKind::invalid_request},
      {"header value with a line break",
       [](Request& r) { r.headers = {{"X-A", "1\r\nX-Injected: 2"}}; }, NetworkErrorKind::invalid_request},
      {"header name with a colon", [](Request& r) { r.headers = {{"X:A", "1"}}; }, NetworkErrorKind::invalid_request},
      {"user agent with a line break", [](Request& r) { r.user_agent = "a\nb"; }, NetworkErrorKind::invalid_request},
      {"HEAD with a body", [](Request& r) { r.method = "HEAD"; r.body = "x"; }, NetworkErrorKind::invalid_request},
      {"other scheme", [&](Request& r) { r.url = "ftp://127.0.0.1:" + std::to_string(peer.port()) + "/"; },
       NetworkErrorKind::bad_url},
      {"no scheme", [&](Request& r) { r.url = "127.0.0.1:" + std::to_string(peer.port()) + "/"; },
       NetworkErrorKind::bad_url},
      {"space in the host", [](Request& r) { r.url = "http://exa mple/"; }, NetworkErrorKind::bad_url},
      {"http for an https-only request",
       [&](Request& r) { r.url = peer.url("/"); r.https_only = true; }, NetworkErrorKind::bad_url},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = get(peer.url("/x"));
    // Starts from a valid request to a live peer and spoils one aspect, so the refusal can be
    // traced to that change.
    c.tune(req);
    auto res = Client().send(req);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().kind, c.kind) << res.error().message;
    EXPECT_FALSE(res.error().may_have_been_sent);
  }
  // Counts connections, not requests, so even a connection opened and dropped without data would
  // fail.
  EXPECT_EQ(peer.connections(), 0u);
}

// Compares the whole request byte for byte, so an added default header, a changed order or a
// rewritten path all fail. The expected texts hold just the request line, Host, the caller's
// headers and, where it applies, Content-Length.
TEST(HttpClientWire, OnlyTheCallersHeadersGoOut) {
  RawPeer peer(RawPeer::answer(raw_response(204, {}, "")));
  // The port is part of Host because it is not the default one for http.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n";
  struct Case {
    const char* name;
    Request req;
    std::string expected;
  };
  // The dot segments and escapes must reach the peer untouched: neither "/a/.." nor "%2e" may be
  // resolved or decoded on the way.
  Request plain = get(peer.url("/a/../b/%2e/./c?q=%20&q=2"));
  Request post = get(peer.url("/p"));
  post.method = "POST";
  post.user_agent = "QuorlinDesktop/0.1.47";
  // X-A appears twice with different values, after X-B, to show that headers are neither sorted
  // nor merged.
  post.headers = {{"X-B", "2"}, {"X-A", "1"}, {"X-A", "3"}, {"Accept-Encoding", "identity"}};
  post.body = "{\"k\":1}";
  // A POST without a body still announces Content-Length: 0, while the DELETE below sends no
  // length at all.
  Request empty_post = get(peer.url("/e"));
  empty_post.method = "POST";
  Request put = get(peer.url("/u"));
  put.method = "PUT";
  // An empty value must still go out, as "X-Empty:" with nothing after the colon, and not be
  // dropped.
  put.headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}};
  put.body = "[]";
  Request del = get(peer.url("/d"));
  del.method = "DELETE";
  const std::vector<Case> cases = {
      {"GET keeps the path as written", plain, "GET /a/../b/%2e/./c?q=%20&q=2 HTTP/1.1\r\n" + host + "\r\n"},
      {"POST with headers in order", post,
       "POST /p HTTP/1.1\r\n" + host +
           "User-Agent: QuorlinDesktop/0.1.47\r\nX-B: 2\r\nX-A: 1\r\nX-A: 3\r\nAccept-Encoding: identity\r\n"
           "Content-Length: 7\r\n\r\n{\"k\":1}"},
      {"POST without a body", empty_post, "POST /e HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n"},
      {"PUT with its own content type", put,
       "PUT /u HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nX-Empty:\r\nContent-Length: 2\r\n\r\n[]"},
      {"DELETE without a body", del, "DELETE /d HTTP/1.1\r\n" + host + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer is shared by the cases, so the count taken before sending proves that this case
    // added exactly one request.
    auto before = peer.raw_requests().size();
    auto res = Client().send(c.req);
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->status, 204);
    auto raw = peer.raw_requests();
    ASSERT_EQ(raw.size(), before + 1);
    EXPECT_EQ(raw.back(), c.expected);
  }
}

// An "Expect: 100-continue" header would have the client hold back a large body until an interim
// answer came or a wait ran out.
TEST(HttpClientWire, LargeBodyIsSentWithoutWaitingForContinue) {
  RawPeer peer(RawPeer::answer(raw_response(200, {}, "ok")));
  Request req = get(peer.url("/big"));
  req.method = "POST";
  req.body = std::string(2 * 1024 * 1024, 'x');
  auto res = Client().send(req);
  ASSERT_TRUE(res.ok()) << res.error().message;
  auto raw = peer.raw_requests().at(0);
  auto head = raw.substr(0, raw.find("\r\n\r\n"));
  EXPECT_THAT(head, ::testing::Not(::testing::HasSubstr("Expect")));
  // The 4 is the blank line's "\r\n\r\n" between head and body. Equal sizes also show that the
  // body went out without chunk framing.
  EXPECT_EQ(raw.size() - head.size() - 4, req.body.size());
}

// The reason is derived from the status code: "404 Nope" comes back as "Not Found", and 299, which
// has no standard phrase, gives an empty string. Header names keep their spelling and order, while
// blanks around values are trimmed.
TEST(HttpClientResponse, StatusHeadersAndBodyComeBackAsReceived) {
  struct Case {
    const char* name;
    std::string wire;
    long status;
    std::string reason;
    vtr::http::Headers headers;
    std::string body;
  };
  // The explicit length keeps the NUL at the end. Four bytes are not a complete gzip stream, so an
  // attempt to decode them could not return them unchanged.
  const std::string gzip_magic("\x1f\x8b\x08\x00", 4);
  const std::vector<Case> cases = {
      {"repeated headers keep their order; the wire's phrase is not used",
       "HTTP/1.1 404 Nope\r\nSet-Cookie: a=1\r\nX-Z:  spaced \r\nset-cookie: b=2\r\nContent-Length: 2\r\n\r\nno",
       404, "Not Found", {{"Set-Cookie", "a=1"}, {"X-Z", "spaced"}, {"set-cookie", "b=2"}, {"Content-Length", "2"}},
       "no"},
      {"an interim answer is skipped",
       "HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nk", 200, "OK",
       {{"Content-Length", "1"}}, "k"},
      {"an encoded body is not decoded",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\n" + gzip_magic, 200, "OK",
       {{"Content-Encoding", "gzip"}, {"Content-Length", "4"}}, gzip_magic},
      {"a chunked body is joined",
       "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 201, "Created",
       {{"Transfer-Encoding", "chunked"}}, "abcde"},
      {"a status without a standard phrase", "HTTP/1.1 299 Whatever\r\nContent-Length: 0\r\n\r\n", 299, "",
       {{"Content-Length", "0"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(RawPeer::answer(c.wire));
    auto res = Client().send(get(peer.url("/")));
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->reason, c.reason);
    // Compares the ordered list, so the two spellings of Set-Cookie must both survive in place,
    // and headers of the interim answer must not leak in.
    EXPECT_EQ(res->headers, c.headers);
    EXPECT_EQ(res->body, c.body);
    EXPECT_FALSE(res->truncated);
  }
}

TEST(HttpClientResponse, HeaderLookupIgnoresCaseAndKeepsRepeats) {
  // Built by hand, so the lookups are tested without a connection.
  vtr::http::Response r;
  r.headers = {{"Set-Cookie", "a"}, {"Content-Type", "text/html"}, {"set-cookie", "b"}};
  EXPECT_EQ(r.header("content-type"), "text/html");
  // With repeats, header() gives the first match; header_values() is the way to reach the rest.
  EXPECT_EQ(r.header("SET-COOKIE"), "a");
  EXPECT_EQ(r.header("missing"), std::nullopt);
  EXPECT_THAT(r.header_values("set-cookie"), ::testing::ElementsAre("a", "b"));
}

TEST(HttpClientHead, DeclaredLengthWithoutBody) {
  // The peer promises 1000 bytes and never sends them: a HEAD must not wait for them,
  // nor count them against the cap.
  RawPeer peer(RawPeer::answer_then_stall("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"));
  Request req = get(peer.url("/file"));
  req.method = "HEAD";
  // The declared 1000 is well over this cap, so applying the cap to a HEAD's declared length would
  // fail the request.
  req.body_cap = 10;
  const auto started = Clock::now();
  auto res = Client().send(req);
  ASSERT_TRUE(res.ok()) << res.error().message;
  // Waiting for the missing body would last until the 5 second limit.
  EXPECT_LT(Clock::now() - started, 3s);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header("content-length"), "1000");
  EXPECT_EQ(res->body, "");
  EXPECT_THAT(peer.raw_requests().at(0), ::testing::StartsWith("HEAD /file HTTP/1.1\r\n"));
}

// The cap is inclusive: 10 bytes pass and 11 do not. In truncate mode a 16-byte body yields its
// first 10 with truncated set, while a 4-byte one comes back whole with the flag clear.
TEST(HttpClientCaps, CapBoundaries) {
  struct Case {
    const char* name;
    std::string body;
    CapMode mode;
    bool ok;
    std::string kept;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"exactly the cap passes", std::string(10, 'a'), CapMode::fail, true, std::string(10, 'a'), false},
      {"one more byte fails", std::string(11, 'a'), CapMode::fail, false, "", false},
      {"truncate keeps the first bytes", "0123456789abcdef", CapMode::truncate, true, "0123456789", true},
      {"truncate with a short body keeps it whole", "0123", CapMode::truncate, true, "0123", false},
  };
  FakeHttpServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses the same path in each case, so the new reply has to take the place of the previous one.
    server.on("GET", "/body", vtr::fakes::text_reply(200, c.body));
    Request req = get(server.url("/body"));
    req.body_cap = 10;
    req.cap_mode = c.mode;
    auto res = Client().send(req);
    ASSERT_EQ(res.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(res.error().kind, NetworkErrorKind::too_large);
      // A failed result holds no response, so the checks below must not read it.
      continue;
    }
    EXPECT_EQ(res->body, c.kept);
    EXPECT_EQ(res->truncated, c.truncated);
  }
}

TEST(HttpClientCaps, TruncateDoesNotCheckTheDeclaredLength) {
  // A page may be far longer than the part a probe reads; only the part counts.
  RawPeer peer(RawPeer::answer_then_stall("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n0123456789abc"));
  // 13 of the declared 100000 bytes arrive before the peer stalls. The client has to stop at 10 by
  // itself, as waiting for the end would run into the time-out.
  Request req = get(peer.url("/"));
  req.body_cap = 10;
  req.cap_mode = CapMode::truncate;
  auto res = Client().send(req);
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->body, "0123456789");
  EXPECT_TRUE(res->truncated);
}

// Two servers on different ports stand for two origins. /r1, /r2, /r3 and /end form a chain whose
// Location values are in turn an absolute path, a bare relative name and a full URL, so following
// it exercises each way of resolving a target.
class HttpClientRedirects : public ::testing::Test {
 protected:
  void SetUp() override {
    a.on("GET", "/r1", vtr::fakes::redirect_reply(302, "/r2"));
    a.on("GET", "/r2", vtr::fakes::redirect_reply(301, "r3"));
    a.on("GET", "/r3", vtr::fakes::redirect_reply(307, a.url("/end")));
    a.on("GET", "/end", vtr::fakes::text_reply(200, "end"));
    a.on("GET", "/cross", vtr::fakes::redirect_reply(302, b.url("/x")));
    // Same host and port as the server itself, so the scheme alone makes this another origin.
    a.on("GET", "/scheme", vtr::fakes::redirect_reply(302, "https://127.0.0.1:" + std::to_string(a.port()) + "/end"));
    a.on("GET", "/bad", vtr::fakes::redirect_reply(302, "http://[::zz]/"));
    a.on("POST", "/see-other", vtr::fakes::redirect_reply(303, "/end"));
    a.on("POST", "/keep", vtr::fakes::redirect_reply(307, "/posted"));
    a.on("POST", "/posted", vtr::fakes::text_reply(200, "posted"));
    b.on("GET", "/x", vtr::fakes::text_reply(200, "other origin"));
  }
  // The requests in order of arrival as "METHOD /path", which shows each hop and not just the last
  // answer.
  std::vector<std::string> paths_at_a() {
    std::vector<std::string> out;
    for (const auto& r : a.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  FakeHttpServer a, b;
};

// A redirect that may not be followed is no error: the 3xx response itself becomes the result,
// with its own URL. With a limit of 2, /r1 leads to /r2 and /r3, and the 307 from /r3 is returned
// without asking for /end.
TEST_F(HttpClientRedirects, FollowedOnlyWithinTheOriginAndTheLimit) {
  struct Case {
    const char* name;
    std::string path;
    Redirects redirects;
    long status;
    std::string body;
    std::vector<std::string> at_a;
    std::size_t at_b;
    std::string final_url;
  };
  const std::vector<Case> cases = {
      {"not followed", "/r1", Redirects::none(), 302, "", {"GET /r1"}, 0, a.url("/r1")},
      {"two followed", "/r2", Redirects::same_origin(2), 200, "end", {"GET /r2", "GET /r3", "GET /end"}, 0,
       a.url("/end")},
      {"the third is the answer", "/r1", Redirects::same_origin(2), 307, "", {"GET /r1", "GET /r2", "GET /r3"}, 0,
       a.url("/r3")},
      {"other port", "/cross", Redirects::same_origin(2), 302, "", {"GET /cross"}, 0, a.url("/cross")},
      {"other scheme", "/scheme", Redirects::same_origin(2), 302, "", {"GET /scheme"}, 0, a.url("/scheme")},
      {"unparsable target", "/bad", Redirects::same_origin(2), 302, "", {"GET /bad"}, 0, a.url("/bad")},
      {"library default crosses origins", "/cross", Redirects::library_default(), 200, "other origin", {"GET /cross"},
       1, b.url("/x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The servers live for the whole test, so their records are emptied to keep one case's
    // requests out of the next one's counts.
    a.clear_requests();
    b.clear_requests();
    Request req = get(a.url(c.path));
    req.redirects = c.redirects;
    auto res = Client().send(req);
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(paths_at_a(), c.at_a);
    // Shows that a refused cross-origin redirect does not even reach the other server.
    EXPECT_EQ(b.requests().size(), c.at_b);
    EXPECT_EQ(res->url, c.final_url);
  }
}

// A 303 turns the POST into a GET and drops the body together with its Content-Type, while a 307
// repeats the method and body unchanged.
TEST_F(HttpClientRedirects, FinalUrlAndMethodAfterRedirects) {
  Request see_other = get(a.url("/see-other"));
  see_other.method = "POST";
  see_other.body = "{}";
  see_other.headers = {{"Content-Type", "application/json"}};
  see_other.redirects = Redirects::same_origin(2);
  auto res = Client().send(see_other);
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->url, a.url("/end"));
  auto reqs = a.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[1].header("content-type"), std::nullopt);

  a.clear_requests();
  // Copies the POST with its body, headers and redirect limit, so that only the redirect status
  // differs between the two halves.
  Request keep = see_other;
  keep.url = a.url("/keep");
  res = Client().send(keep);
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->body, "posted");
  reqs = a.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, "{}");
}

// Each target is resolved against the URL before it: "/b?x=1#frag" is requested without its
// fragment, and the relative "c" seen from /b becomes /c, without the old query.
TEST(HttpClientRedirectWire, FollowedRequestsCarryTheSameHeaders) {
  RawPeer peer(RawPeer::answer_each({raw_response(302, {{"Location", "/b?x=1#frag"}}, ""),
                                     raw_response(308, {{"Location", "c"}}, ""), raw_response(200, {}, "done")}));
  Request req = get(peer.url("/a"));
  req.user_agent = "QuorlinDesktop/0.1.47";
  req.headers = {{"Accept", "text/html"}, {"Accept-Encoding", "identity"}};
  req.redirects = Redirects::same_origin(2);
  auto res = Client().send(req);
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->body, "done");
  // Everything after the path is the same for the three requests, so a header added on the way,
  // such as Referer, would break the match.
  const std::string rest = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                           "\r\nUser-Agent: QuorlinDesktop/0.1.47\r\nAccept: text/html\r\n"
                           "Accept-Encoding: identity\r\n\r\n";
  EXPECT_THAT(peer.raw_requests(), ::testing::ElementsAre("GET /a" + rest, "GET /b?x=1" + rest, "GET /c" + rest));
}

TEST(HttpClientProxy, EnvironmentProxyIsIgnoredUnlessAskedFor) {
  FakeHttpServer server;
  server.on("GET", "/direct", vtr::fakes::text_reply(200, "direct"));
  ScopedEnv env;
  // A proxy that refuses connections makes any use of it visible as a failure.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(dead_port());
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) env.set(name, proxy);
  env.unset("no_proxy");
  env.unset("NO_PROXY");

  Request req = get(server.url("/direct"));
  auto res = Client().send(req);
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->body, "direct");
  EXPECT_EQ(server.requests().size(), 1u);

  // The same request through the environment's dead proxy shows the variables are in force.
  req.proxy = vtr::http::Proxy::environment;
  res = Client().send(req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind, NetworkErrorKind::not_sent);
  // Still the one request from the first half: the client did not fall back to a direct
  // connection.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClientStreaming, ChunksArriveAsTheyComeAndTheIdleLimitEndsAStall) {
  FakeHttpServer server;
  vtr::fakes::Reply stream;
  stream.headers = {{"Content-Type", "text/event-stream"}};
  stream.chunks = {"data: a\n\n", "data: b\n\n"};
  stream.chunk_delay = 50ms;
  // Sends the same two chunks and then keeps the connection open, so the two cases differ only in
  // how the stream ends.
  vtr::fakes::Reply stalled = stream;
  stalled.stall_after_chunks = true;
  server.on("GET", "/stream", stream);
  server.on("GET", "/stalled", stalled);

  struct Case {
    const char* name;
    std::string path;
    bool ok;
  };
  for (const Case& c : {Case{"ends normally", "/stream", true}, Case{"stalls", "/stalled", false}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> chunks;
    std::optional<long> head_status;
    Request req = get(server.url(c.path));
    // Zero means no overall limit here, which leaves the idle limit as the one thing that can end
    // the stalled case.
    req.timeout = 0ms;
    req.idle_timeout = 400ms;
    // The head must arrive before any chunk, which the empty list checks; returning true lets the
    // reading go on.
    req.on_head = [&](const vtr::http::Response& head) {
      head_status = head.status;
      EXPECT_EQ(head.header("content-type"), "text/event-stream");
      EXPECT_TRUE(chunks.empty());
      return true;
    };
    req.on_chunk = [&](std::string_view chunk) {
      chunks.emplace_back(chunk);
      return true;
    };
    const auto started = Clock::now();
    auto res = Client().send(req);
    // Chunk borders on the client's side need not match the server's writes, so only the joined
    // text is compared.
    std::string joined;
    for (const auto& ch : chunks) joined += ch;
    EXPECT_EQ(joined, "data: a\n\ndata: b\n\n");
    EXPECT_EQ(head_status, 200);
    EXPECT_LT(Clock::now() - started, 3s);
    ASSERT_EQ(res.ok(), c.ok);
    if (c.ok) {
      // Data handed to on_chunk is not collected a second time in the response body.
      EXPECT_EQ(res->body, "");
    } else {
      EXPECT_EQ(res.error().kind, NetworkErrorKind::timed_out);
      EXPECT_TRUE(res.error().may_have_been_sent);
      EXPECT_EQ(res.error().status, 200);
      // The stall begins after the start, so the idle limit cannot have run out within the first
      // 400 ms.
      EXPECT_GE(Clock::now() - started, 400ms);
    }
  }
}

// Returning false from a callback is a normal end: the result is ok, keeps its status and is
// marked truncated. The server never finishes its reply, so a client that read on would exceed the
// 3 seconds.
TEST(HttpClientStreaming, CallbacksCanStopReading) {
  FakeHttpServer server;
  vtr::fakes::Reply stalled;
  stalled.status = 503;
  stalled.chunks = {"first"};
  stalled.stall_after_chunks = true;
  server.on("GET", "/s", stalled);

  Request by_head = get(server.url("/s"));
  // 503 is not below 300, so this stops at the head, before any body is delivered.
  by_head.on_head = [](const vtr::http::Response& head) { return head.status < 300; };
  Request by_chunk = get(server.url("/s"));
  by_chunk.on_chunk = [](std::string_view) { return false; };
  for (Request* req : {&by_head, &by_chunk}) {
    const auto started = Clock::now();
    auto res = Client().send(*req);
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->status, 503);
    EXPECT_TRUE(res->truncated);
    EXPECT_LT(Clock::now() - started, 3s);
  }
}

// The server's certificate comes from an authority made for this test, so a request succeeds only
// when told of that authority.
TEST(HttpClientTls, TrustsOnlyTheGivenAuthority) {
  vtr::fakes::TestCa ca;
  FakeHttpServer server({.record_file = "", .cert_file = ca.cert_file(), .key_file = ca.key_file()});
  server.on("GET", "/secure", vtr::fakes::text_reply(200, "secure"));

  Request req = get(server.url("/secure"));
  req.https_only = true;
  req.ca_file = ca.ca_file();
  auto res = Client().send(req);
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->body, "secure");

  // Repeats the request by name, so the certificate has to be valid for localhost as well as for
  // 127.0.0.1.
  req.url = "https://localhost:" + std::to_string(server.port()) + "/secure";
  res = Client().send(req);
  ASSERT_TRUE(res.ok()) << res.error().message;

  Request untrusted = get(server.url("/secure"));
  untrusted.ca_file = "";
  ScopedEnv env;
  // In builds with test hooks this variable can supply an authority, so an inherited value would
  // make the untrusted request succeed.
  env.unset("VELTRANE_TEST_CA_FILE");
  res = Client().send(untrusted);
  ASSERT_FALSE(res.ok());
  // The certificate is rejected during the handshake, before any part of the HTTP request goes
  // out, hence not_sent.
  EXPECT_EQ(res.error().kind, NetworkErrorKind::not_sent) << res.error().message;
  EXPECT_FALSE(res.error().may_have_been_sent);
  // The two requests are the trusted ones above; the rejected one left no trace at the HTTP level.
  EXPECT_EQ(server.requests().size(), 2u);

#ifdef VELTRANE_TEST_HOOKS
  // Built programs under test learn the test CA from their environment.
  env.set("VELTRANE_TEST_CA_FILE", ca.ca_file());
  // The request object is unchanged since its failure, so the variable alone accounts for the
  // success.
  res = Client().send(untrusted);
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->body, "secure");
#endif
}

}  // namespace
