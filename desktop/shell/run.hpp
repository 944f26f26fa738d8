#pragma once
// The desktop program's start-up, in two steps around what `main` builds once it knows this
// launch is the user's one instance: `begin` prepares the process, builds the application and
// takes the instance; `run` adds the bodies and runs the application, whose setup step starts the
// program's threads once the framework has created the windows.
#include <memory>
#include <variant>

#include "common/result/result.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/shell/parts.hpp"
#include "platform/webview/app.hpp"

namespace vtr::shell {

// The application to run, or the exit code this launch ends with: handed to the running
// instance, or failed before it could run.
using Launch = std::variant<webview::App, int>;
Launch begin(const Parts& parts);

// Returns when the application has exited, with its exit code.
int run(webview::App app, Parts parts, SupervisorHandle supervisor, AuthHandle auth);

// The state the setup step manages: the supervisor and the account `main` built, and the
// registries of `parts`.
std::shared_ptr<commands::AppState> program_state(const Parts& parts, SupervisorHandle supervisor, AuthHandle auth);

// The shell's own bodies, then each part's in order: every body the program has.
void add_program_bodies(commands::Dispatcher& dispatcher, const Parts& parts);

}  // namespace vtr::shell
