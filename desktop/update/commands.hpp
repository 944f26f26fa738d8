#pragma once
// The four update commands and the launch check.
#include <functional>

#include "common/result/result.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "platform/webview/app.hpp"

namespace vtr::update {

// Stops the program's local processes before the restart into an installed update; an error
// keeps the program running as it is.
using Shutdown = std::function<vtr::Status(const webview::App&)>;

// The launch check's task: it clears what a killed installation left, then, after a delay, a
// check, and the window when an update is there.
void launch_check(webview::App app);

void add_bodies(commands::Dispatcher& dispatcher, Shutdown shutdown);

}  // namespace vtr::update
