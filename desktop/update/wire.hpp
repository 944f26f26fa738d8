#pragma once
// Where the update module joins the program: the updates window, the controller as managed
// state, the launch check, the close rule and the four update commands.
#include <optional>

#include "common/result/result.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "platform/webview/app.hpp"

namespace vtr::update {

// Shows and focuses the window "updates", or builds it on the page "update.html".
vtr::Status show_update_window(const webview::App& app);

// Registers the one update controller as managed state.
void manage_controller(const webview::App& app);
// Whether the updates window must stay open; nothing without a controller.
std::optional<bool> prevent_close(const webview::App& app);
// The launch check's task: after a delay, a check, and the window when an update is there.
void launch_check(webview::App app);

void add_bodies(commands::Dispatcher& dispatcher);

}  // namespace vtr::update
