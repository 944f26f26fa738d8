#include "common/time/time.hpp"

namespace vtr::time {

const Clock& real_clock() {
  // Never destroyed: threads still running while the process exits may read it.
  static const SystemClock* clock = new SystemClock();
  return *clock;
}

// The steady reading starts well away from zero so that subtracting a time-out never underflows.
ManualClock::ManualClock(SystemTime start) : wall_(start), mono_(std::chrono::hours(24)) {}

SystemTime ManualClock::now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

SteadyTime ManualClock::steady() const {
  std::lock_guard lock(mu_);
  return mono_;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mu_);
  wall_ += std::chrono::duration_cast<SystemTime::duration>(by);
  mono_ += std::chrono::duration_cast<SteadyTime::duration>(by);
}

void ManualClock::set_now(SystemTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

}  // namespace vtr::time
