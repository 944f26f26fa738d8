#pragma once
// The desktop program's start-up: `run` prepares the process and builds the application; the
// setup step builds the long-lived objects once the framework has created the windows.
#include <memory>

#include "common/result/result.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/shell/parts.hpp"
#include "platform/webview/app.hpp"

namespace vtr::shell {

// Returns when the application has exited, with its exit code.
int run(Parts parts);

// The state the setup step manages: the supervisor and the account it has built, and the
// registries of `parts`.
std::shared_ptr<commands::AppState> program_state(const Parts& parts, SupervisorHandle supervisor, AuthHandle auth);

// The shell's own bodies, then each part's in order: every body the program has.
void add_program_bodies(commands::Dispatcher& dispatcher, const Parts& parts);

// The setup step (runs on the main thread before the event loop).
vtr::Status setup(webview::App& app, const std::shared_ptr<const Parts>& parts);

}  // namespace vtr::shell
