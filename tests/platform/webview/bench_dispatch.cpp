// Median round trip of a trivial page command through the headless driver: starts the demo
// program, invokes "echo" many times, prints the percentiles.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "common/process/process.hpp"
#include "tests/drivers/driver_client.hpp"

int main(int argc, char** argv) {
  using namespace std::chrono;
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5000;
  std::string demo = argc > 2 ? argv[2] : (std::filesystem::path(argv[0]).parent_path() / "webview_demo_app").string();
  char tmpl[] = "/tmp/webview-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = tmpl, sock = dir + "/driver.sock";
  vtr::process::Command cmd(demo);
  cmd.set_env("XDG_RUNTIME_DIR", dir).set_env("VELTRANE_DRIVER_SOCKET", sock);
  auto child = vtr::process::spawn(cmd);
  if (!child) {
    std::cerr << child.error() << "\n";
    return 1;
  }
  int rc = 0;
  {
    auto client = webview::driver::Client::connect(sock);
    if (!client) {
      std::cerr << client.error() << "\n";
      rc = 1;
    } else {
      std::vector<double> us;
      us.reserve(rounds);
      for (int i = 0; i < rounds + 200; ++i) {
        auto t0 = steady_clock::now();
        auto a = client->invoke("main", "echo", {{"i", i}});
        auto t1 = steady_clock::now();
        if (!a || !a->resolved) {
          std::cerr << "invoke failed\n";
          rc = 1;
          break;
        }
        if (i >= 200) us.push_back(duration<double, std::micro>(t1 - t0).count());  // after warm-up
      }
      if (rc == 0) {
        std::sort(us.begin(), us.end());
        auto pct = [&](double p) { return us[static_cast<std::size_t>(p * (us.size() - 1))]; };
        std::printf("webview dispatch round trip over %d calls: median %.1f us, p90 %.1f us, p99 %.1f us (target < 1000 us)\n",
                    rounds, pct(0.5), pct(0.9), pct(0.99));
        if (pct(0.5) >= 1000) rc = 2;
      }
      (void)client->run_event("exit_requested", {{"code", 0}});
    }
  }
  if (!child->wait_for(vtr::process::Clock::now() + 5s).value_or(std::nullopt)) vtr::process::terminate_group(*child);
  std::filesystem::remove_all(dir);
  return rc;
}
