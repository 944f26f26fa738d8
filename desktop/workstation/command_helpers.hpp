#pragma once
// Small pieces that the workstation's command bodies share.
#include <optional>
#include <string>

#include "desktop/commands/dispatcher.hpp"

namespace vtr::workstation {

// The supervisor's shell search path, for the bodies whose rows need the supervisor.
std::optional<std::string> shell_path(const commands::Call& call);
// Null for success, else the error text as the rejection.
webview::CommandResult null_or(const vtr::Status& s);

}  // namespace vtr::workstation
