#pragma once
// Raising the program's windows. Every request is fire-and-forget: a failure is ignored and
// the next request is still made.
#include <string>

#include "common/result/result.hpp"
#include "platform/webview/app.hpp"

namespace vtr::commands {

inline constexpr const char* kSetupMissingText = "Setup window is missing from this build.";

// Unminimize, show, focus.
void bring_window_forward(webview::Window window);
// bring_window_forward on `main` when it exists.
void bring_main_forward(const webview::App& app);
// Show, then focus (no unminimize); fails when `setup` does not exist.
vtr::Status show_setup_window(const webview::App& app);

}  // namespace vtr::commands
