#pragma once
// The waits of the IDE session threads, with the clock they read.
#include <chrono>

#include "common/time/time.hpp"

namespace vtr::workstation::ide {

struct WatchTiming {
  std::chrono::milliseconds pause{2000};  // before each pass
  int passes = 240;
  std::chrono::milliseconds quiet{20000};  // since the last pass that found new files
  const time::Clock* clock = &time::real_clock();
};

struct PromptTiming {
  int tries = 30;  // window-name queries
  std::chrono::milliseconds pause{400};  // after each failed query
};

// The defaults. Test builds read shorter ones from VELTRANE_TEST_IDE_TIMING, a JSON object
// with any of watch_pause_ms, watch_passes, watch_quiet_ms, prompt_tries, prompt_pause_ms.
WatchTiming watch_timing();
PromptTiming prompt_timing();

}  // namespace vtr::workstation::ide
