#pragma once
// The workstation's page commands, and what the dispatcher's privacy pane command asks of it.
#include <string>

#include <nlohmann/json.hpp>

#include "common/result/result.hpp"
#include "desktop/commands/dispatcher.hpp"

namespace vtr::workstation {

// The bodies of the tool, permission, Docker, installer and IDE commands.
void add_bodies(commands::Dispatcher& dispatcher);

// A tool's permission status as the page reads it.
vtr::Result<nlohmann::ordered_json> permission_status(const std::string& tool);

}  // namespace vtr::workstation
