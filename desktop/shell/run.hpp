#pragma once
// The desktop program's start-up: `run` prepares the process and builds the application; the
// setup step builds the long-lived objects once the framework has created the windows.
#include <memory>

#include "common/result/result.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "platform/webview/app.hpp"

namespace vtr::shell {

// Returns when the application has exited, with its exit code.
int run();

// The setup step (runs on the main thread before the event loop).
vtr::Status setup(webview::App& app, desktop::commands::Dispatcher& dispatcher);

}  // namespace vtr::shell
