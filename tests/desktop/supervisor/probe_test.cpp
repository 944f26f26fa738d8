// The health probe against a scripted peer on a free port.
#include <gtest/gtest.h>

#include <chrono>

#include "desktop/supervisor/supervisor.hpp"
#include "tests/fakes/http/fake_server.hpp"

namespace vtr::supervisor {
namespace {

using std::chrono::milliseconds;

// The redirect counts as healthy because it is followed to /ok, which answers 200.
TEST(SupProbe, OnlyATwoHundredClassAnswerInTimeCounts) {
  fakes::FakeHttpServer server;
  server.on("GET", "/ok", fakes::text_reply(200, "fine"));
  server.on("GET", "/empty", fakes::text_reply(204, ""));
  server.on("GET", "/moved", fakes::redirect_reply(302, "/ok"));
  server.on("GET", "/missing", fakes::text_reply(404, "no"));
  server.on("GET", "/broken", fakes::text_reply(500, "no"));
  server.on("GET", "/starting", fakes::text_reply(503, "no"));
  fakes::Reply slow = fakes::text_reply(200, "late");
  // The delay is longer than the 1400 ms allowed to each probe below, so passing means the probe
  // gave up before the answer came.
  slow.delay = milliseconds(1500);
  server.on("GET", "/slow", slow);
  // A body of 4 MiB must neither fail the probe nor hold it past the limit.
  fakes::Reply big = fakes::text_reply(200, std::string(4 << 20, 'x'));
  server.on("GET", "/big", big);

  struct Case {
    std::string path;
    bool ok;
  };
  const Case cases[] = {{"/ok", true},       {"/empty", true},   {"/moved", true},
                        {"/missing", false}, {"/broken", false}, {"/starting", false},
                        {"/slow", false},    {"/big", true}};
  for (const auto& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(http_url_ok(server.url(c.path)), c.ok) << c.path;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(1400)) << c.path;
  }
  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // The first request recorded is the one for /ok.
  EXPECT_EQ(requests.front().header("User-Agent"), "QuorlinDesktop/0.1.47");
  EXPECT_EQ(requests.front().method, "GET");
}

TEST(SupProbe, NoPeerOrNoUrlIsFalse) {
  std::uint16_t port;
  {
    // The server lives only for this block. Its port was free a moment ago and has no listener
    // afterwards, so the connection is refused.
    fakes::FakeHttpServer gone;
    port = gone.port();
  }
  EXPECT_FALSE(http_url_ok("http://127.0.0.1:" + std::to_string(port) + "/health"));
  EXPECT_FALSE(http_url_ok("not a url"));
}

TEST(SupProbe, ConsoleFallsBackToItsRootPage) {
  // Only the root page is scripted, so the health path gives no good answer and the fallback
  // decides.
  fakes::FakeHttpServer root_only;
  root_only.on("GET", "/", fakes::text_reply(200, "<html>"));
  EXPECT_TRUE(console_healthy(root_only.port()));

  fakes::FakeHttpServer api;
  api.on("GET", "/api/health", fakes::text_reply(200, "{}"));
  EXPECT_TRUE(console_healthy(api.port()));

  // With nothing scripted both attempts fail, which shows that the successes above came from the
  // scripted pages.
  fakes::FakeHttpServer neither;
  EXPECT_FALSE(console_healthy(neither.port()));
}

}  // namespace
}  // namespace vtr::supervisor
