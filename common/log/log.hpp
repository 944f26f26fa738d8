#pragma once
// One spdlog logger per target name, all writing to standard error. The filter comes from the
// environment variable VELTRANE_LOG, read once at the first use: comma-separated directives,
// each a level ("info") or "target=level" ("veltrane_desktop_lib=debug"); a target directive
// covers every target that starts with its name, the longest name wins, a bare level covers the
// rest. Levels: off, error, warn, info, debug, trace. Without a filter only errors pass.
#include <spdlog/spdlog.h>

#include <memory>
#include <string_view>

#include "common/log/secret.hpp"

namespace vtr::log {

inline constexpr const char* kFilterVariable = "VELTRANE_LOG";

std::shared_ptr<spdlog::logger> get(std::string_view target);
inline std::shared_ptr<spdlog::logger> logger(std::string_view target) { return get(target); }

// The level a filter text gives a target.
spdlog::level::level_enum level_for(std::string_view filter, std::string_view target);

// Replaces the environment's filter and applies it to every logger, existing ones included.
void set_filter(std::string_view filter);

// Sends every logger's records to `sink` instead of standard error (null restores standard
// error); lets tests read what was logged.
void set_sink(spdlog::sink_ptr sink);

}  // namespace vtr::log
