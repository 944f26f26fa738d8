// Parse time of URLs with long hosts: `http://` and N labels "é." for N = 16k, 64k and 256k
// (with the growth at each quadrupling), and a URL of 1 MiB. Medians of several runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/url/url.hpp"

namespace {

double median_ms(const std::string& text, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto parsed = vtr::url::parse(text);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!parsed) {
      std::fprintf(stderr, "a URL of %zu bytes did not parse: %s\n", text.size(), parsed.error().c_str());
      return -1;
    }
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

std::string labels(std::size_t n) {
  std::string url = "http://";
  for (std::size_t i = 0; i < n; ++i) url += "\u00e9.";
  return url;
}

}  // namespace

int main() {
  double last = 0;
  for (std::size_t n : {16000, 64000, 256000}) {
    double ms = median_ms(labels(n), 5);
    if (ms < 0) return 1;
    if (last > 0) std::printf("url host of %zuk labels: %.1f ms (x%.1f for 4x the labels)\n", n / 1000, ms, ms / last);
    else std::printf("url host of %zuk labels: %.1f ms\n", n / 1000, ms);
    last = ms;
  }
  std::string mib = labels(((std::size_t{1} << 20) - 7) / 3);
  mib.resize(std::size_t{1} << 20, 'a');
  double ms = median_ms(mib, 5);
  if (ms < 0) return 1;
  std::printf("url of 1 MiB: %.1f ms\n", ms);
  return 0;
}
