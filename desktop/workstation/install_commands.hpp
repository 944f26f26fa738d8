#pragma once
// The page commands of the installers: Docker Desktop, the local builder and its settings files.
#include "desktop/commands/dispatcher.hpp"

namespace vtr::workstation {

void add_installer_bodies(commands::Dispatcher& dispatcher);

}  // namespace vtr::workstation
