#pragma once
// The page commands of the IDE integration: the venture workspace folder, Cursor sessions and the
// landing page's state.
#include "desktop/commands/dispatcher.hpp"

namespace vtr::workstation::ide {

void add_bodies(commands::Dispatcher& dispatcher);

}  // namespace vtr::workstation::ide
