#pragma once
// The handlers of everything the framework reports outside page commands: second launches,
// close requests, run events, the application menu, the tray menu and the tray icon; and the
// shutdown sequence that stops the program's local processes.
#include <functional>
#include <string>

#include "common/result/result.hpp"
#include "desktop/shell/parts.hpp"
#include "platform/webview/app.hpp"

namespace vtr::shell {

inline constexpr const char* kShutdownFailedPrefix = "Local process shutdown failed: ";

enum class OnStdioFailure { stop, go_on };

// Stdio sessions, terminal sessions, event streams, then the supervisor's children; nothing
// without AppState. A failure to stop the stdio sessions is logged and returned; with
// OnStdioFailure::stop nothing after it runs.
vtr::Status shutdown_sequence(const webview::App& app, OnStdioFailure on_failure);

void on_second_instance(const webview::App& app, const webview::SecondLaunch& launch);
void on_window_event(const Parts& parts, const webview::App& app, const webview::Window& window,
                     webview::WindowEvent& event);
void on_run_event(const Parts& parts, const webview::App& app, webview::RunEvent& event);
void on_app_menu(const Parts& parts, const webview::App& app, const std::string& id);
void on_tray_menu(const Parts& parts, const webview::App& app, const std::string& id);
void on_tray_icon(const webview::App& app, const webview::TrayIconEvent& event);

// With test hooks: appends `step` and a line feed to the file VELTRANE_TEST_SHUTDOWN_TRACE.
void trace_shutdown_step(const std::string& step);

}  // namespace vtr::shell
