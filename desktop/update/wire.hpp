#pragma once
// Where the update module joins the program: the updates window, the controller as managed
// state, the launch check, the close rule and the four update commands.
#include "common/result/result.hpp"
#include "platform/webview/app.hpp"

namespace vtr::update {

// Shows and focuses the window "updates", or builds it on the page "update.html".
vtr::Status show_update_window(const webview::App& app);

// Fills the shell's update slots and adds the command bodies; call before shell::run().
void install_hooks();

}  // namespace vtr::update
