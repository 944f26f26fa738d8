// Round trip of a trivial page command: through the headless driver (many calls, percentiles)
// and, where a display is at hand, from a real page on the gtk web view and back, printed as a
// ratio to the headless median of the same run.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>

#include "common/process/process.hpp"
#include "tests/drivers/driver_client.hpp"

namespace {

using namespace std::chrono;

// Starts the demo program on one backend, runs `body` against its driver, stops it.
int with_demo(const std::string& demo, bool gtk, const std::function<int(webview::driver::Client&)>& body) {
  char tmpl[] = "/tmp/webview-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = tmpl, sock = dir + "/driver.sock";
  vtr::process::Command cmd(demo);
  cmd.set_env("XDG_RUNTIME_DIR", dir).set_env("VELTRANE_DRIVER_SOCKET", sock);
  if (gtk) cmd.set_env("VELTRANE_TEST_WEBVIEW", "gtk");
  else cmd.unset_env("VELTRANE_TEST_WEBVIEW");
  auto child = vtr::process::spawn(cmd);
  if (!child) {
    std::cerr << child.error() << "\n";
    return 1;
  }
  int rc = 0;
  {
    auto client = webview::driver::Client::connect(sock, 30s);
    if (!client) {
      std::cerr << client.error() << "\n";
      rc = 1;
    } else {
      rc = body(*client);
      (void)client->run_event("exit_requested", {{"code", 0}});
    }
  }
  if (!child->wait_for(vtr::process::Clock::now() + 10s).value_or(std::nullopt)) vtr::process::terminate_group(*child);
  std::filesystem::remove_all(dir);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5000;
  std::string demo = argc > 2 ? argv[2] : (std::filesystem::path(argv[0]).parent_path() / "webview_demo_app").string();
  double headless_median = 0;
  int rc = with_demo(demo, false, [&](webview::driver::Client& client) {
    std::vector<double> us;
    us.reserve(rounds);
    for (int i = 0; i < rounds + 200; ++i) {
      auto t0 = steady_clock::now();
      auto a = client.invoke("main", "echo", {{"i", i}});
      auto t1 = steady_clock::now();
      if (!a || !a->resolved) {
        std::cerr << "invoke failed\n";
        return 1;
      }
      if (i >= 200) us.push_back(duration<double, std::micro>(t1 - t0).count());  // after warm-up
    }
    std::sort(us.begin(), us.end());
    auto pct = [&](double p) { return us[static_cast<std::size_t>(p * (us.size() - 1))]; };
    headless_median = pct(0.5);
    // A missed target is a figure like the other benchmarks' and leaves the gtk round trip to run.
    std::printf("webview dispatch round trip over %d calls: median %.1f us, p90 %.1f us, p99 %.1f us (target < 1000 us): %s\n",
                rounds, pct(0.5), pct(0.9), pct(0.99), pct(0.5) < 1000 ? "met" : "NOT met");
    return 0;
  });
  if (rc != 0) return rc;

  const char* x = std::getenv("DISPLAY");
  if (!x || !*x) {
    std::printf("gtk page round trip: skipped (no display)\n");
    return 0;
  }
  // Page timers are coarse, so each sample is the mean of a batch of calls.
  const std::string script = R"(
    const batches = 60, per = 50, samples = [];
    for (let i = 0; i < 5 * per; i++) await __VELTRANE__.invoke('echo', {i});
    for (let b = 0; b < batches; b++) {
      const t0 = performance.now();
      for (let i = 0; i < per; i++) await __VELTRANE__.invoke('echo', {i});
      samples.push((performance.now() - t0) * 1000 / per);
    }
    samples.sort((a, b) => a - b);
    return samples[Math.floor(samples.length / 2)];)";
  return with_demo(demo, true, [&](webview::driver::Client& client) {
    // A new view starts on a blank document that already reads as complete; the demo's own page
    // replaces it when its load commits, ending any script still running in the blank one.
    auto ready = client.page_eval_when(
        "main", "return location.protocol === 'veltrane:' && document.readyState === 'complete'", true, 60s);
    if (!ready || *ready != true) {
      std::cerr << "gtk page round trip failed: the demo page did not finish loading: "
                << (ready ? ready->dump() : ready.error()) << "\n";
      return 1;
    }
    // The program's own bound on the script, not only the wait for its answer: a loaded machine
    // takes seconds over these calls.
    auto r = client.page_eval("main", script, 120s);
    if (!r || !r->is_number()) {
      std::cerr << "gtk page round trip failed: " << (r ? r->dump() : r.error()) << "\n";
      return 1;
    }
    double page = r->get<double>();
    std::printf("gtk page round trip (invoke from a real page and back): median %.1f us, %.1fx the headless driver round trip\n",
                page, headless_median > 0 ? page / headless_median : 0.0);
    return 0;
  });
}
