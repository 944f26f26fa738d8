#pragma once
// The workstation's page commands and the shell's slots it fills.
#include "desktop/commands/dispatcher.hpp"
#include "desktop/shell/hooks.hpp"

namespace vtr::workstation {

// The bodies of the tool, permission and Docker commands, and the dispatcher's services for the
// privacy pane command.
void install_bodies(desktop::commands::Dispatcher& dispatcher);

// Adds install_bodies to the shell's slots and fills the setup check and its marker.
void install_hooks(shell::Hooks& hooks);

}  // namespace vtr::workstation
