#pragma once
// What the shell runs besides itself: the other modules' command bodies, threads, window rules
// and registries, given as values by `main`. A part left empty keeps the behaviour documented on
// it, so a test builds only the parts it looks at.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result/result.hpp"
#include "desktop/commands/app_state.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/handover/handover.hpp"
#include "platform/webview/app.hpp"

namespace vtr::shell {

using BodyInstaller = std::function<void(commands::Dispatcher&)>;
using AuthHandle = std::shared_ptr<account::SharedAuth>;
using SupervisorHandle = std::shared_ptr<supervisor::Supervisor>;

struct Parts {
  // Each adds its module's command bodies, once, before the loop starts.
  std::vector<BodyInstaller> bodies;
  // What the dispatcher's own bodies use.
  commands::Services services;

  // Run with the data folder before anything else can fail.
  std::function<void(const std::string& data_dir)> install_panic_hook;
  // Runs once the application is built, before it takes the instance; test builds make the
  // program fail there on request.
  std::function<void()> test_fault;

  // The registries that `main` builds and hands to the bodies that use them; the shutdown
  // sequence stops them. Null: nothing of that kind to stop.
  std::shared_ptr<commands::StdioSessions> stdio;
  std::shared_ptr<commands::PtySessions> pty;
  std::shared_ptr<commands::EventStreams> events;

  // Threads the setup step starts; empty: no such thread.
  std::function<void(webview::App)> launch_update_check;
  std::function<void(webview::App, SupervisorHandle)> poll_notices;
  // Started by the start thread after a good start.
  std::function<void(AuthHandle, SupervisorHandle)> reconnect_auth;
  // One thread per "quorlin" URL opened by the system.
  std::function<void(std::string url, webview::App, AuthHandle, SupervisorHandle)> accept_auth_callback;

  // Registers the update controller as managed state before the setup step.
  std::function<void(const webview::App&)> manage_update_controller;
  // Shows (or builds) the updates window; empty: the menu and tray entries answer not available.
  std::function<vtr::Status(const webview::App&)> show_update_window;
  // Whether the updates window must stay open; nothing or empty: it closes.
  std::function<std::optional<bool>(const webview::App&)> updates_prevent_close;

  // What the start thread's hand-over of `main` asks of the program; null: nothing.
  handover::SharedHooks handover;
  // Writes the setup-seen marker when the setup window is closed; empty: no marker.
  std::function<vtr::Status()> mark_setup_seen;
};

}  // namespace vtr::shell
