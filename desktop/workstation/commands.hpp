#pragma once
// The workstation's page commands.
#include "desktop/commands/dispatcher.hpp"

namespace vtr::workstation {

// The bodies of the tool, permission, privacy pane, Docker, installer and IDE commands.
void add_bodies(commands::Dispatcher& dispatcher);

}  // namespace vtr::workstation
