// Time from start_all to a healthy bridge with the real runtime program, over several runs.
// Usage: bench_supervisor_start RUNTIME_BIN [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/supervisor/supervisor.hpp"
#include "tests/desktop/supervisor/test_support.hpp"

using namespace vtr::supervisor;
using namespace vtr::supervisor::testing;

// Each run gets its own folders and supervisor, and only the start_all call is timed. Exits with 2
// on missing arguments and with 1 if a start fails or a bridge is not healthy.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s RUNTIME_BIN [RUNS]\n", argv[0]);
    return 2;
  }
  const fs::path runtime = argv[1];
  // An argument that is no number reads as 0 and is raised to 1, so the statistics below have at
  // least one value.
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const Timing timing;

  std::vector<double> ms;
  int unhealthy = 0;
  for (int i = 0; i < runs; ++i) {
    TempDir tmp;
    make_checkout(tmp / "repo", false);
    fs::create_directories(tmp / "data");
    Options o;
    ProcessContext ctx;
    ctx.environment = {{"HOME", (tmp / "home").string()}, {"VELTRANE_REPO_ROOT", (tmp / "repo").string()}};
    ctx.home = (tmp / "home").string();
    o.context = ctx;
    o.shell_path_query.emplace("/usr/bin:/bin");
    o.timing = timing;
    auto sup = Supervisor::create(runtime, tmp / "data", tmp / "res", o);

    const auto t0 = std::chrono::steady_clock::now();
    auto started = sup.start_all();
    const auto t1 = std::chrono::steady_clock::now();
    if (!started) {
      std::fprintf(stderr, "start_all failed: %s\n", started.error().c_str());
      return 1;
    }
    auto list = sup.status();
    // An unhealthy run still adds its time to the figures; the closing message tells how many
    // there were.
    if (list.empty() || !list[0].healthy) ++unhealthy;
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    sup.stop_all();
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  // Seven runs take sorted[3]; four take the mean of sorted[1] and sorted[2].
  const double median = runs % 2 ? sorted[runs / 2] : (sorted[runs / 2 - 1] + sorted[runs / 2]) / 2;
  const double poll = static_cast<double>(timing.health_poll.count());
  std::printf("supervisor start_all -> healthy bridge: median %.1f ms, min %.1f ms, max %.1f ms over %d runs\n",
              median, sorted.front(), sorted.back(), runs);
  // This is an estimate from the median, not a count of probes: with a poll of 100 ms, a median of
  // 250 ms would give 1 + 2 = 3.
  std::printf("  probes until healthy (median): %d (one at the start, then every %.0f ms)\n",
              1 + static_cast<int>(median / poll), poll);
  if (unhealthy > 0) {
    std::printf("  bridge not healthy after start_all in %d of %d runs\n", unhealthy, runs);
    return 1;
  }
  return 0;
}
