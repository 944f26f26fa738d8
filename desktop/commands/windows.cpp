/*
 * Raises windows by sending each request in turn and dropping its result, so the only failure
 * reported is a setup window that does not exist.
 */
#include "desktop/commands/windows.hpp"

namespace vtr::commands {

void bring_window_forward(webview::Window window) {
  (void)window.unminimize();
  (void)window.show();
  (void)window.focus();
}

void bring_main_forward(const webview::App& app) {
  if (auto main = app.window("main")) bring_window_forward(*main);
}

vtr::Status show_setup_window(const webview::App& app) {
  auto setup = app.window("setup");
  if (!setup) return vtr::err(kSetupMissingText);
  (void)setup->show();
  (void)setup->focus();
  return {};
}

}  // namespace vtr::commands
