// The fake server's records are what other tests assert on, so they must be exact.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "common/http/http.hpp"
#include "tests/fakes/http/fake_server.hpp"

namespace {

using namespace std::chrono_literals;

// The escapes are the point of this case: %2F would decode to a slash and %20 to a space, so
// finding them unchanged shows that the path and query are kept raw.
TEST(FakeHttpServer, RecordsRawPathQueryAndBodyAsJsonLines) {
  // The process id keeps test processes that run at the same time from sharing a file.
  const auto file = std::filesystem::temp_directory_path() / ("vtr-fake-http-" + std::to_string(::getpid()) + ".jsonl");
  // The server opens the file for appending, so a leftover from an earlier process with the same
  // id would be the first line read below.
  std::filesystem::remove(file);
  {
    vtr::fakes::ServerOptions options;
    options.record_file = file.string();
    vtr::fakes::FakeHttpServer server(options);
    server.on("POST", "/a%2Fb", vtr::fakes::json_reply(201, {{"ok", true}}));
    vtr::http::Request req;
    req.method = "POST";
    req.url = server.url("/a%2Fb?x=1&y=%20");
    req.headers = {{"X-One", "1"}, {"Content-Type", "application/json"}};
    req.body = "{\"k\":\"v\"}";
    req.timeout = 5s;
    auto res = vtr::http::Client().send(req);
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, "{\"ok\":true}");
    EXPECT_EQ(res->header("content-type"), "application/json");

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/a%2Fb");
    EXPECT_EQ(reqs[0].query, "x=1&y=%20");
    EXPECT_EQ(reqs[0].header("x-one"), "1");
    // Headers come sorted by name, not in the order set above. Content-Length is 9, the size of
    // {"k":"v"}.
    const std::string expected_line =
        "{\"method\":\"POST\",\"path\":\"/a%2Fb\",\"query\":\"x=1&y=%20\",\"headers\":[[\"Content-Length\",\"9\"],"
        "[\"Content-Type\",\"application/json\"],[\"Host\",\"127.0.0.1:" +
        std::to_string(server.port()) + "\"],[\"X-One\",\"1\"]],\"body\":\"{\\\"k\\\":\\\"v\\\"}\"}";
    EXPECT_EQ(server.json_lines(), std::vector<std::string>{expected_line});
    // The file can be read while the server still runs, because the line is written and the stream
    // closed before the reply is produced.
    std::ifstream in(file);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, expected_line);
  }
  std::filesystem::remove(file);
}

TEST(FakeHttpServer, UnroutedRequestsGetTheFallback) {
  vtr::fakes::FakeHttpServer server;
  vtr::http::Request req;
  req.url = server.url("/nowhere");
  req.timeout = 5s;
  auto res = vtr::http::Client().send(req);
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->status, 404);
  // The fallback is swapped on a running server, and the same request sent again must reach the
  // new one.
  server.otherwise([](const vtr::fakes::RecordedRequest& r) { return vtr::fakes::text_reply(418, r.path); });
  res = vtr::http::Client().send(req);
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->status, 418);
  EXPECT_EQ(res->body, "/nowhere");
}

}  // namespace
