#pragma once
// Turns SIGTERM, SIGINT and SIGHUP into the application's own exit request, so that a session
// logout or a terminal's Ctrl-C runs the same orderly shutdown as the tray's quit instead of
// killing the process and leaving its children behind.
#include <functional>

namespace webview::detail {

// Installs the handlers once per process; `on_signal` runs on a watcher thread for each signal.
// Later calls replace the callback; signals held until the first call are handed to it then.
void watch_termination_signals(std::function<void(int signal)> on_signal);
// From now until the watch starts a termination is kept rather than ending the process, for a
// step that leaves something behind when killed (the instance's socket).
void hold_termination_signals();
// For a launch that will not run after all: the signals get their default actions back, and one
// held meanwhile ends the process as it would have.
void end_termination_hold();

}  // namespace webview::detail
