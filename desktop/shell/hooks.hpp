#pragma once
// The slots through which other modules plug into start-up, the handlers and the dispatcher.
// Each slot is filled before `run` (main calls the modules' install functions); an empty slot
// keeps the behaviour documented on it.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result/result.hpp"
#include "desktop/commands/app_state.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "platform/webview/app.hpp"

namespace vtr::shell {

// What the start thread is given.
struct StartContext {
  webview::App app;
  std::shared_ptr<supervisor::Supervisor> supervisor;
  std::shared_ptr<account::SharedAuth> auth;
};

struct Hooks {
  // Body of the start thread. Empty: the hand-over module's start thread when it is built;
  // without it the runtime is started, "backend-ready" or "backend-error" emitted, and `main`
  // stays on its first page.
  std::function<void(StartContext)> start_services;
  // Body of the account's reconnect thread, started by the start thread after a good start;
  // empty: no thread.
  std::function<void(std::shared_ptr<account::SharedAuth>, std::shared_ptr<supervisor::Supervisor>)> reconnect_auth;
  // Task started by the setup step; empty: no launch check.
  std::function<void(webview::App)> launch_update_check;
  // Body of the notices thread; empty: no thread.
  std::function<void(webview::App, std::shared_ptr<supervisor::Supervisor>)> poll_notices;
  // Installed by `run` with the data folder before anything else can fail.
  std::function<void(const std::string& data_dir)> install_panic_hook;
  // Registers the update controller as managed state (called by `run`).
  std::function<void(const webview::App&)> register_update_controller;
  // Whether the updates window must stay open; nothing: no controller, the window closes.
  std::function<std::optional<bool>(const webview::App&)> updates_prevent_close;
  // Shows (or builds) the updates window.
  std::function<vtr::Status(const webview::App&)> show_update_window;
  // Thread body for one "quorlin" URL opened by the system.
  std::function<void(std::string url, webview::App, std::shared_ptr<account::SharedAuth>,
                     std::shared_ptr<supervisor::Supervisor>)>
      accept_auth_callback;
  // Venture actions and the data folder's reveal from the tray; results are ignored.
  std::function<void(const webview::App&, desktop::AppState&)> pause_venture;
  std::function<void(const webview::App&, desktop::AppState&, const std::string& action, const nlohmann::json& body)>
      post_venture_action;
  std::function<void(const webview::App&, const std::string& path)> reveal_in_file_manager;
  // Prepares a venture's workspace in the data folder and gives its folder; empty: the
  // command `venture_workspace_path` is not available yet.
  std::function<vtr::Result<std::filesystem::path>(const std::filesystem::path& data_dir, const std::string& venture_id,
                                                   const std::optional<std::string>& folder_name)>
      ensure_venture_workspace;
  // Writes the setup-seen marker; empty: the shell's own marker writer.
  std::function<vtr::Status()> mark_setup_seen;
  // Whether the setup window opens after a connected hand-over; empty: it does not.
  std::function<bool()> setup_needed;
  // Build the session registries of AppState; empty: the stand-ins of hubs.hpp.
  std::function<std::shared_ptr<desktop::StdioSessions>()> make_stdio_hub;
  std::function<std::shared_ptr<desktop::PtySessions>()> make_pty_hub;
  // Registers command bodies, each called once with the dispatcher before the loop starts.
  std::vector<std::function<void(desktop::commands::Dispatcher&)>> install_bodies;
};

Hooks& hooks();

}  // namespace vtr::shell
