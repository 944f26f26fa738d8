#pragma once
// What every coding session's program gets: its environment and the program it runs.
#include <optional>
#include <string>
#include <vector>

#include "desktop/supervisor/supervisor.hpp"

namespace vtr::sessions {

// This process's environment with PATH set to the shell PATH (when known), the provider keys,
// the names of _VTR_OWNED_AUTH and the plan's `scrub_vars` removed. Names or values that are not
// UTF-8 are left out.
supervisor::EnvMap session_environment(const std::optional<std::string>& shell_path,
                                       const std::vector<std::string>& scrub_vars);

// The first element of argv as the session starts it: its full path on the shell PATH (this
// process's own PATH when none), else an existing file named relative to this process's folder
// made absolute; nothing when neither is found.
std::optional<std::string> resolve_program(const std::string& name, const std::optional<std::string>& shell_path);

}  // namespace vtr::sessions
