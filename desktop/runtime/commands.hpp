#pragma once
// The page commands of coding sessions, and the registries the setup step builds for them.
#include <memory>

#include "desktop/commands/app_state.hpp"
#include "desktop/commands/dispatcher.hpp"

namespace vtr::sessions {

void add_bodies(commands::Dispatcher& dispatcher);

// The real registries, which honour the shutdown's test fault and trace.
std::shared_ptr<commands::StdioSessions> make_stdio_hub();
std::shared_ptr<commands::PtySessions> make_pty_hub();

}  // namespace vtr::sessions
