#pragma once
// The updates window and the controller that decides whether it may close.
#include <optional>

#include "common/result/result.hpp"
#include "platform/webview/app.hpp"

namespace vtr::update {

// Shows and focuses the window "updates", or builds it on the page "update.html".
vtr::Status show_update_window(const webview::App& app);

// Registers the one update controller as managed state.
void manage_controller(const webview::App& app);
// Whether the updates window must stay open; nothing without a controller.
std::optional<bool> prevent_close(const webview::App& app);

}  // namespace vtr::update
