#pragma once
// Stand-ins for the session registries until their own modules land: they hold
// nothing, so stopping them stops nothing. With test hooks built in they can be made to fail
// and can record the order in which the shutdown reaches them.
#include <functional>
#include <optional>
#include <string>

#include "desktop/commands/app_state.hpp"

namespace vtr::shell {

// Text of a stop that fails; nothing when it succeeds.
using FaultProbe = std::function<std::optional<std::string>()>;

// With test hooks: VELTRANE_TEST_FAIL_STDIO_STOP set to "1" fails every stop; set to a path,
// stops fail while that file exists. Otherwise never fails.
FaultProbe stdio_stop_fault_from_env();
// With test hooks: appends `step` and a line feed to the file VELTRANE_TEST_SHUTDOWN_TRACE.
void trace_shutdown_step(const std::string& step);

class StandInStdioHub : public commands::StdioSessions {
 public:
  explicit StandInStdioHub(FaultProbe fault = stdio_stop_fault_from_env()) : fault_(std::move(fault)) {}
  vtr::Status kill_all() override;

 private:
  FaultProbe fault_;
};

class StandInPtyHub : public commands::PtySessions {
 public:
  void kill_all() override;
};

}  // namespace vtr::shell
