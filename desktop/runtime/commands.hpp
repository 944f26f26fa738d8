#pragma once
// The page commands of coding sessions, over the registries `main` builds for them.
#include <memory>

#include "desktop/commands/dispatcher.hpp"
#include "desktop/runtime/pty.hpp"
#include "desktop/runtime/stdio.hpp"

namespace vtr::sessions {

void add_bodies(commands::Dispatcher& dispatcher, const std::shared_ptr<StdioHub>& stdio,
                const std::shared_ptr<PtyHub>& pty);

// The stdio registry, honouring the shutdown's test fault.
std::shared_ptr<StdioHub> make_stdio_hub();

}  // namespace vtr::sessions
