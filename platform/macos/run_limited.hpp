#pragma once
// Runs a tool with no input, its output captured, killed after `limit`.
#include <chrono>

#include "common/process/process.hpp"
#include "common/result/result.hpp"

namespace vtr::macos {

// An error when it cannot start or outlives the limit.
vtr::Result<process::Captured> run_limited(process::Command cmd, std::chrono::milliseconds limit);

}  // namespace vtr::macos
