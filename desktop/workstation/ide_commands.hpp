#pragma once
// The page commands of the IDE integration: Cursor sessions and the landing page's state.
#include "desktop/commands/dispatcher.hpp"

namespace vtr::workstation::ide {

void add_bodies(commands::Dispatcher& dispatcher);

}  // namespace vtr::workstation::ide
