#pragma once
// The page commands of coding sessions, and the shell's slots for the session registries.
#include "desktop/commands/dispatcher.hpp"
#include "desktop/shell/hooks.hpp"

namespace vtr::sessions {

void install_bodies(desktop::commands::Dispatcher& dispatcher);

// Adds install_bodies and makes the real registries the ones the setup step builds.
void install(shell::Hooks& hooks);

}  // namespace vtr::sessions
