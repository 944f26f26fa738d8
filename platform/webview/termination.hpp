#pragma once
// Turns SIGTERM, SIGINT and SIGHUP into the application's own exit request, so that a session
// logout or a terminal's Ctrl-C runs the same orderly shutdown as the tray's quit instead of
// killing the process and leaving its children behind.
#include <functional>

namespace webview::detail {

// Installs the handlers once per process; `on_signal` runs on a watcher thread for each signal.
// Later calls replace the callback.
void watch_termination_signals(std::function<void(int signal)> on_signal);

}  // namespace webview::detail
