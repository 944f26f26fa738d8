// What both platforms do alike for Cursor.
#include "platform/macos/cursor.hpp"
#include "platform/macos/run_limited.hpp"

namespace vtr::macos {

// Both a failed start and a timeout come back as errors, so the status in a returned Captured
// belongs to a child that ended by itself.
vtr::Result<process::Captured> run_limited(process::Command cmd, std::chrono::milliseconds limit) {
  cmd.set_stdin(process::Stdio::null);
  auto got = process::run_capture(cmd, process::CaptureOptions{limit, std::chrono::milliseconds(20)});
  if (!got) return vtr::err(got.error());
  if (got->timed_out) return vtr::err(cmd.program() + " did not finish in time");
  return got;
}

// A launcher that ran and failed is still a value, its nonzero status.
vtr::Result<int> run_cursor_launcher(const fs::path& launcher, const fs::path& folder) {
  auto got = run_limited(process::Command(launcher.string(), {"--new-window", folder.string()}), kLaunchLimit);
  if (!got) return vtr::err(got.error());
  return got->status.code_or_negative_signal();
}

}  // namespace vtr::macos
