// One idle pass of the repository watch over a 10,000-file tree, with inotify telling that
// nothing changed, against a pass that walks the tree, in the same run.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "desktop/workstation/watch.hpp"

namespace fs = std::filesystem;
using namespace vtr::workstation::ide;
using Clock = std::chrono::steady_clock;

namespace {

double median_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What every pass does besides the walk: the page's status.
bool page_check(const fs::path& root) {
  struct stat st{};
  return ::stat((root / "index.html").c_str(), &st) == 0 && st.st_size > 200;
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("vtr-bench-watch-" + std::to_string(::getpid()));
  // 10 x 10 x 10 folders of 10 files: 10,000 files, three folders deep.
  for (int a = 0; a < 10; ++a)
    for (int b = 0; b < 10; ++b)
      for (int c = 0; c < 10; ++c) {
        fs::path dir = root / ("a" + std::to_string(a)) / ("b" + std::to_string(b)) / ("c" + std::to_string(c));
        fs::create_directories(dir);
        for (int f = 0; f < 10; ++f) std::ofstream(dir / ("f" + std::to_string(f) + ".txt")) << "x";
      }
  std::ofstream(root / "index.html") << std::string(300, 'x');

  ChangeWatch watch;
  Snapshot prev = snapshot(root, &watch);
  watch.pause(std::chrono::milliseconds(50));
  (void)watch.take_changed();
  std::printf("tree: %zu files\n", prev.size());

  std::vector<double> idle, walking;
  std::size_t idle_walks = 0;
  for (int i = 0; i < 2000; ++i) {
    auto t0 = Clock::now();
    if (watch.take_changed()) {
      ++idle_walks;
      Snapshot next = snapshot(root, &watch);
      (void)new_files(prev, next);
      prev = std::move(next);
    }
    (void)page_check(root);
    idle.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  for (int i = 0; i < 15; ++i) {
    auto t0 = Clock::now();
    Snapshot next = snapshot(root);
    (void)new_files(prev, next);
    prev = std::move(next);
    (void)page_check(root);
    walking.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }

  // A change deep in the tree must still be seen.
  std::ofstream(root / "a9" / "b9" / "c9" / "new.txt") << "y";
  watch.pause(std::chrono::milliseconds(50));
  const bool seen = watch.take_changed();
  fs::remove_all(root);

  const double i_us = median_us(idle), w_us = median_us(walking);
  std::printf("%-34s %12s\n", "pass", "median us");
  std::printf("%-34s %12.2f\n", "idle pass, inotify (no walk)", i_us);
  std::printf("%-34s %12.2f\n", "walking pass", w_us);
  std::printf("walks during idle passes: %zu; a new file deep in the tree seen: %s\n", idle_walks, seen ? "yes" : "NO");
  std::printf("walking/idle: %.0f (target >= 100): %s\n", w_us / std::max(i_us, 0.001),
              (w_us / std::max(i_us, 0.001) >= 100 && idle_walks == 0 && seen) ? "met" : "NOT met");
  return 0;
}
