/*
 * Each kill_all records its step in the trace first, so the trace shows a stop was reached even
 * when the stdio fault probe then makes it fail.
 */
#include "desktop/shell/hubs.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/sync/guarded.hpp"

namespace vtr::shell {

FaultProbe stdio_stop_fault_from_env() {
#ifdef VELTRANE_TEST_HOOKS
  const char* v = std::getenv("VELTRANE_TEST_FAIL_STDIO_STOP");
  if (v && *v) {
    std::string flag = v;
    return [flag]() -> std::optional<std::string> {
      std::error_code ec;
      // The file is looked up at each stop, so creating or removing it changes later outcomes; the
      // flag itself was read once, when the probe was made.
      if (flag == "1" || std::filesystem::exists(flag, ec)) return std::string(sync::kPoisonedLockText);
      return std::nullopt;
    };
  }
#endif
  return [] { return std::optional<std::string>(); };
}

void trace_shutdown_step(const std::string& step) {
#ifdef VELTRANE_TEST_HOOKS
  if (const char* path = std::getenv("VELTRANE_TEST_SHUTDOWN_TRACE"); path && *path) {
    std::ofstream out(path, std::ios::app);
    out << step << "\n";
  }
#else
  (void)step;
#endif
}

vtr::Status StandInStdioHub::kill_all() {
  trace_shutdown_step("stdio.kill_all");
  if (auto failure = fault_ ? fault_() : std::nullopt) return vtr::err(*failure);
  return {};
}

void StandInPtyHub::kill_all() { trace_shutdown_step("pty.kill_all"); }

}  // namespace vtr::shell
