/*
 * Keeps to one updates window by looking up its label before building one, and puts the close
 * question to the Controller held in the app's managed state.
 */
#include "desktop/update/window.hpp"

#include "desktop/update/controller.hpp"

namespace vtr::update {

vtr::Status show_update_window(const webview::App& app) {
  if (auto existing = app.window("updates")) {
    if (auto shown = existing->show(); !shown) return shown;
    return existing->focus();
  }
  webview::WindowConfig config;
  config.label = "updates";
  config.url = "update.html";
  config.title = "Quorlin updates";
  config.width = 500;
  config.height = 440;
  auto made = app.create_window(std::move(config));
  if (!made) return vtr::err(made.error());
  return {};
}

void manage_controller(const webview::App& app) { app.manage(std::make_shared<Controller>()); }

std::optional<bool> prevent_close(const webview::App& app) {
  // Until manage_controller has run there is no answer, which callers can tell apart from false.
  auto controller = app.state<Controller>();
  if (!controller) return std::nullopt;
  return controller->prevent_close();
}

}  // namespace vtr::update
