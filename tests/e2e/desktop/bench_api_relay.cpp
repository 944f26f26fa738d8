// Benchmark of scripts/bench.d/45-api-relay.sh (not a test): the median time of one
// desktop_api_request through the built desktop over the median of a direct GET of the same
// fake gateway route, as a ratio.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tests/e2e/desktop/account_desktop.hpp"

namespace {

using namespace vtr::test;
using Clock = std::chrono::steady_clock;

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

class ApiRelayBench : public AccountDesktop {};

TEST_F(ApiRelayBench, MedianOverDirect) {
  gw_.server().on("GET", "/api/ping", vtr::fakes::json_reply(200, {{"ok", true}}));
  launch_connected();
  const char* env = std::getenv("VTR_BENCH_API_RUNS");
  const int runs = env ? std::max(1, std::atoi(env)) : 41;
  std::vector<double> relayed, direct;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto a = invoke("desktop_api_request", {{"method", "GET"}, {"path", "/api/ping"}});
    relayed.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ASSERT_EQ(a.value_json, R"({"status":200,"data":{"ok":true}})");

    vtr::http::Request req;
    req.url = gw_.origin() + "/api/ping";
    req.timeout = 5s;
    t0 = Clock::now();
    auto got = vtr::http::Client().send(req);
    direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ASSERT_TRUE(got && got->status == 200);
  }
  const double r = median_ms(relayed), d = median_ms(direct);
  std::printf("desktop_api_request median %.3f ms, direct GET median %.3f ms, ratio %.2f (%d runs)\n", r, d,
              d > 0 ? r / d : 0.0, runs);
}

}  // namespace
