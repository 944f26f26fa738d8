#pragma once
// Where the owned browser's executable lives: the real binary, not the distribution's shell
// wrapper (which adds flags of its own). Test builds may point the "chromium" tool elsewhere.
#include <string>

#include "common/process/process.hpp"

namespace vtr::work_orders {

inline constexpr const char* kBrowserExecutable = "/usr/lib/chromium/chromium";

inline std::string browser_executable() { return vtr::process::tool_path("chromium", kBrowserExecutable); }

}  // namespace vtr::work_orders
