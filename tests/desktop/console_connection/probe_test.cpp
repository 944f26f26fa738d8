// The console probe against fake consoles on the loopback interface.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "desktop/console_connection/probe.hpp"
#include "tests/fakes/http/fake_server.hpp"
#include "tests/fakes/http/raw_peer.hpp"
#include "tests/fakes/http/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using vtr::console_connection::ConnectionReport;
using vtr::fakes::FakeHttpServer;
using vtr::fakes::raw_response;
using vtr::fakes::RawPeer;

const std::string kPage = "<!doctype html><html><body>console</body></html>";

// Shortens the expected values below. An empty status means that no response head was received or
// no request was made.
ConnectionReport report(bool connected, std::string code, std::optional<std::uint16_t> status) {
  return {connected, std::move(code), status};
}

// An empty type leaves the header out altogether. The case of a header that is present with an
// empty value therefore has to call raw_response itself.
std::string html_answer(int status, std::string content_type, std::string body) {
  if (content_type.empty()) return raw_response(status, {}, body);
  return raw_response(status, {{"Content-Type", std::move(content_type)}}, body);
}

struct AnswerCase {
  const char* name;
  std::string answer;
  ConnectionReport expected;
};

// Each answer is sent byte for byte by a raw peer, so that malformed heads and bodies can be
// served. A page counts as connected only with a fitting status, content type and html tag; the
// status received is reported even when the page is refused.
TEST(ConsoleProbe, JudgesTheAnswer) {
  // The tag begins at byte offset 65536, after as many filler bytes, so a probe that stops reading
  // there never sees it.
  const std::string far_tag = std::string(65536, 'x') + "<html>";
  // The type is matched by case, so "Text/HTML" is refused, while the html tag is found in either
  // case and among bytes that are not valid UTF-8. A 204 has an html type but no page, so it is
  // unexpected. The proxy error page has status 200 and an html tag and is refused for its text. A
  // body that ends before its declared 5000 bytes is reported as incomplete, not as a missing
  // page.
  const AnswerCase cases[] = {
      {"html with charset, tag in capitals", html_answer(200, "text/html; charset=utf-8", "<HTML><BODY>hi</BODY></HTML>"),
       report(true, "connected", 200)},
      {"204 html", html_answer(204, "text/html", ""), report(false, "unexpected_response", 204)},
      {"content type in other case", html_answer(200, "Text/HTML", kPage), report(false, "unexpected_response", 200)},
      {"no content type", html_answer(200, "", kPage), report(false, "unexpected_response", 200)},
      {"empty content type", raw_response(200, {{"Content-Type", ""}}, kPage), report(false, "unexpected_response", 200)},
      {"non-ascii content type", html_answer(200, "text/html; charset=\xc3\xa9", kPage),
       report(false, "unexpected_response", 200)},
      {"tab in content type", html_answer(200, "text/html;\tcharset=utf-8", kPage), report(true, "connected", 200)},
      {"json", html_answer(200, "application/json", "{\"html\":\"<html>\"}"), report(false, "unexpected_response", 200)},
      {"no html tag", html_answer(200, "text/html", "<body>plain</body>"), report(false, "unexpected_response", 200)},
      {"html tag past the read limit", html_answer(200, "text/html", far_tag), report(false, "unexpected_response", 200)},
      {"proxy error page", html_answer(200, "text/html", "<html><h1>503 Service Temporarily Unavailable</h1></html>"),
       report(false, "unexpected_response", 200)},
      {"invalid utf-8 around the tag", html_answer(200, "text/html", "\xff\xfe<hTmL>\xc3"), report(true, "connected", 200)},
      {"502", html_answer(502, "text/html", kPage), report(false, "service_unavailable", 502)},
      {"404 without type", raw_response(404, {}, ""), report(false, "service_unavailable", 404)},
      {"redirect without location", raw_response(302, {}, ""), report(false, "service_unavailable", 302)},
      {"body shorter than declared",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n<html>",
       report(false, "incomplete_response", 200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(RawPeer::answer(c.answer));
    EXPECT_EQ(vtr::console_connection::check(peer.url("/")), c.expected);
  }
}

// The raw bytes are examined because a parsed request could hide a changed path or a normalised
// header. The path must arrive with its trailing slash and query as written. `Accept-Encoding:
// identity` asks for an uncompressed page, which the search for the tag depends on.
TEST(ConsoleProbe, SendsOneGetAsWrittenWithItsHeaders) {
  RawPeer peer(RawPeer::answer(html_answer(200, "text/html", kPage)));
  EXPECT_TRUE(vtr::console_connection::check(peer.url("/app/?tab=1")).connected);
  auto raw = peer.raw_requests();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_TRUE(raw[0].starts_with("GET /app/?tab=1 HTTP/1.1\r\n")) << raw[0];
  EXPECT_NE(raw[0].find("\r\nUser-Agent: QuorlinDesktop/0.1.47\r\n"), std::string::npos) << raw[0];
  EXPECT_NE(raw[0].find("\r\nAccept: text/html\r\n"), std::string::npos) << raw[0];
  EXPECT_NE(raw[0].find("\r\nAccept-Encoding: identity\r\n"), std::string::npos) << raw[0];
}

// The bad endpoints that name a port use that of a running server, so a request sent by mistake
// would be recorded and fail the last check. They cover a foreign scheme, a user name, a password
// without a user, a missing scheme, an empty string and a missing host.
TEST(ConsoleProbe, RefusesEndpointsWithoutARequest) {
  FakeHttpServer server;
  const std::string port = std::to_string(server.port());
  for (const auto& bad : {"ftp://127.0.0.1:" + port + "/", "http://user@127.0.0.1:" + port + "/",
                                "http://:secret@127.0.0.1:" + port + "/", "127.0.0.1:" + port, std::string(), std::string("http://")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(vtr::console_connection::check(bad), report(false, "invalid_endpoint", std::nullopt));
  }
  EXPECT_TRUE(server.requests().empty());
}

// From /two, a relative and then an absolute redirect lead to the page within the limit of two.
// From /three, the third answer is again a redirect; it is not followed, so its 307 is reported
// and /three-d is never requested.
TEST(ConsoleProbe, FollowsAtMostTwoRedirectsWithinTheOrigin) {
  FakeHttpServer other;
  other.on("GET", "/", vtr::fakes::text_reply(200, kPage, "text/html"));
  FakeHttpServer server;
  const auto html = vtr::fakes::text_reply(200, kPage, "text/html");
  server.on("GET", "/two", vtr::fakes::redirect_reply(302, "/two-b"));
  server.on("GET", "/two-b", vtr::fakes::redirect_reply(301, server.url("/two-c")));
  server.on("GET", "/two-c", html);
  server.on("GET", "/three", vtr::fakes::redirect_reply(302, "/three-b"));
  server.on("GET", "/three-b", vtr::fakes::redirect_reply(302, "/three-c"));
  server.on("GET", "/three-c", vtr::fakes::redirect_reply(307, "/three-d"));
  server.on("GET", "/three-d", html);
  server.on("GET", "/port", vtr::fakes::redirect_reply(302, other.url("/")));
  server.on("GET", "/host", vtr::fakes::redirect_reply(302, "http://localhost:" + std::to_string(server.port()) + "/two-c"));
  server.on("GET", "/scheme", vtr::fakes::redirect_reply(303, "https://127.0.0.1:" + std::to_string(server.port()) + "/"));

  struct Case {
    const char* path;
    ConnectionReport expected;
    std::vector<std::string> requested;
  };
  const Case cases[] = {
      {"/two", report(true, "connected", 200), {"/two", "/two-b", "/two-c"}},
      {"/three", report(false, "service_unavailable", 307), {"/three", "/three-b", "/three-c"}},
      {"/port", report(false, "service_unavailable", 302), {"/port"}},
      {"/host", report(false, "service_unavailable", 302), {"/host"}},
      {"/scheme", report(false, "service_unavailable", 303), {"/scheme"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The server is shared by all rows, so the log is cleared to leave only this row's requests
    // for the comparison of paths.
    server.clear_requests();
    EXPECT_EQ(vtr::console_connection::check(server.url(c.path)), c.expected);
    std::vector<std::string> paths;
    for (const auto& r : server.requests()) paths.push_back(r.path);
    EXPECT_EQ(paths, c.requested);
  }
  EXPECT_TRUE(other.requests().empty());
}

// The code depends on how far the exchange got. Silence after the request is a timeout without a
// status, a stall inside the body is an incomplete response that keeps its 200, and a dropped or
// refused connection is a network failure.
TEST(ConsoleProbe, TellsTimeoutFromOtherTransportFailures) {
  vtr::console_connection::ProbeOptions quick;
  quick.timeout = 400ms;
  {
    RawPeer silent(RawPeer::stall_after_request());
    EXPECT_EQ(vtr::console_connection::check(silent.url("/"), quick), report(false, "timeout", std::nullopt));
  }
  {
    // The head arrived and passed; the body then stops coming.
    RawPeer slow(RawPeer::answer_then_stall(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100\r\n\r\n<html>"));
    EXPECT_EQ(vtr::console_connection::check(slow.url("/"), quick), report(false, "incomplete_response", 200));
  }
  {
    RawPeer rude(RawPeer::close_at_once());
    EXPECT_EQ(vtr::console_connection::check(rude.url("/")), report(false, "network_unavailable", std::nullopt));
  }
  std::string closed_port;
  {
    RawPeer gone(RawPeer::close_at_once());
    closed_port = std::to_string(gone.port());
  }
  EXPECT_EQ(vtr::console_connection::check("http://127.0.0.1:" + closed_port + "/"),
            report(false, "network_unavailable", std::nullopt));
}

// The page declares 100,000,000 bytes, but only 70,006 are sent before the peer stalls. The probe
// must therefore decide on the part it has read and not wait for the rest. Finishing in under 2
// seconds, against a timeout of 3, shows that the timeout did not end the read.
TEST(ConsoleProbe, ReadsOnlyTheFirstBytesOfAHugePage) {
  RawPeer peer(RawPeer::answer_then_stall(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100000000\r\n\r\n<html>" +
      std::string(70000, 'a')));
  vtr::console_connection::ProbeOptions quick;
  quick.timeout = 3s;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(vtr::console_connection::check(peer.url("/"), quick), report(true, "connected", 200));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// The server's certificate comes from an authority made for the test, so it is accepted only when
// `ca_file` names that authority. The same server without the option must look like a network
// failure, not like a page with a status.
TEST(ConsoleProbe, ReachesAnHttpsConsole) {
  vtr::fakes::TestCa ca;
  vtr::fakes::ServerOptions tls;
  tls.cert_file = ca.cert_file();
  tls.key_file = ca.key_file();
  FakeHttpServer server(tls);
  server.on("GET", "/", vtr::fakes::text_reply(200, kPage, "text/html"));
  vtr::console_connection::ProbeOptions options;
  options.ca_file = ca.ca_file();
  EXPECT_EQ(vtr::console_connection::check(server.url("/"), options), report(true, "connected", 200));
  // Without the test authority the certificate is not trusted.
  EXPECT_EQ(vtr::console_connection::check(server.url("/")), report(false, "network_unavailable", std::nullopt));
}

// The text is compared whole, so field order matters here: connected, code, http_status. A missing
// status is written as null and the key stays.
TEST(ConsoleProbe, PageFormKeepsFieldOrderAndNullStatus) {
  EXPECT_EQ(vtr::console_connection::to_json(report(false, "service_unavailable", 502)).dump(),
            R"({"connected":false,"code":"service_unavailable","http_status":502})");
  EXPECT_EQ(vtr::console_connection::to_json(report(false, "timeout", std::nullopt)).dump(),
            R"({"connected":false,"code":"timeout","http_status":null})");
}

// Gives each test its own folder path, made from the process id and the test name so that parallel
// runs do not collide. SetUp removes leftovers but does not create the folder, which leaves that
// to record() or to the test.
class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vtr-probe-record-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_;
};

// Unlike the page form, the file has its keys in alphabetical order and adds `checked_at` in whole
// seconds, here 1700000000, the manual clock's starting time. Neither `a` nor `b` exists
// beforehand, so record() has to create the nested folders.
TEST_F(RecordTest, WritesCompactSortedReportIntoANewFolder) {
  vtr::time::ManualClock clock;
  const auto folder = dir_ / "a" / "b";
  vtr::console_connection::record(report(false, "service_unavailable", 503), folder, clock);
  EXPECT_EQ(read(folder / "connection-status.json"),
            R"({"checked_at":1700000000,"code":"service_unavailable","connected":false,"http_status":503})");
  // A later, shorter record replaces the whole file.
  clock.advance(5s);
  // Five seconds later the time reads 1700000005. This text is shorter than the first, so bytes
  // left over from an overwrite in place would show at the end.
  vtr::console_connection::record(vtr::console_connection::local_report(), folder, clock);
  EXPECT_EQ(read(folder / "connection-status.json"),
            R"({"checked_at":1700000005,"code":"connected","connected":true,"http_status":200})");
}

// Ten seconds before the epoch would be a negative time; the record holds null instead and is
// still written.
TEST_F(RecordTest, ClockBeforeTheEpochRecordsNullTime) {
  vtr::time::ManualClock clock(vtr::time::SystemTime(-std::chrono::seconds(10)));
  vtr::console_connection::record(report(false, "timeout", std::nullopt), dir_, clock);
  EXPECT_EQ(read(dir_ / "connection-status.json"),
            R"({"checked_at":null,"code":"timeout","connected":false,"http_status":null})");
}

TEST_F(RecordTest, ConcurrentRecordsNeverLeaveAMixedFile) {
  const auto longer = report(false, "service_unavailable", 503);
  const auto shorter = report(false, "timeout", std::nullopt);
  vtr::time::ManualClock clock;
  // Written before the threads start, so the reader finds a complete file from its first pass.
  vtr::console_connection::record(shorter, dir_, clock);
  // The clock is never advanced, so only these two texts are valid contents. An empty, cut or
  // mixed file matches neither.
  const std::set<std::string> whole = {vtr::console_connection::record_text(longer, 1700000000),
                                       vtr::console_connection::record_text(shorter, 1700000000)};
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      // Adding `t` makes neighbouring threads start with different reports, so long and short
      // records compete for the same file.
      for (int i = 0; i < 200; ++i) vtr::console_connection::record((i + t) % 2 ? longer : shorter, dir_, clock);
    });
  std::thread reader([&] {
    while (!done) {
      const std::string seen = read(dir_ / "connection-status.json");
      EXPECT_TRUE(whole.count(seen)) << seen;
      // Stops at the first bad read, so one fault does not flood the output with repeated
      // failures.
      if (!whole.count(seen)) return;
    }
  });
  // The writers are joined before `done` is set, so the reader keeps checking for as long as
  // records are being written.
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1u) << "no temporary file is left behind";
}

// Recording is best effort: a failure must neither throw nor change what is already there. In the
// first case the parent is a regular file, so no folder can be made under it. In the second a
// directory stands where the record should go, and it must remain a directory.
TEST_F(RecordTest, UnwritablePlacesAreIgnored) {
  std::filesystem::create_directories(dir_);
  std::ofstream(dir_ / "file") << "x";
  vtr::console_connection::record(report(true, "connected", 200), dir_ / "file" / "sub");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "file" / "sub"));
  std::filesystem::create_directories(dir_ / "d" / "connection-status.json");
  vtr::console_connection::record(report(true, "connected", 200), dir_ / "d");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "d" / "connection-status.json"));
}

}  // namespace
