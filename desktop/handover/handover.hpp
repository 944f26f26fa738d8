#pragma once
// The start thread and the main window's hand-over: from the splash page to the console with
// the window payload and the page guards, or to the offline page.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/result/result.hpp"
#include "desktop/console_connection/probe.hpp"
#include "platform/webview/app.hpp"

namespace vtr::supervisor {
class Supervisor;
}

namespace vtr::handover {

using console_connection::ConnectionReport;

// What the hand-over takes from the rest of the desktop, given to each of its entry points;
// every member may stay unset, and a null Hooks is one with none set.
struct Hooks {
  // Registers on `main`, replacing the one given before, a script that runs at the start of
  // every document the window loads, after the framework's page object.
  std::function<void(const webview::Window& main, const std::string& script)> set_main_init_script;
  // Whether this Mac still wants the setup window after a connected hand-over.
  std::function<bool()> setup_needed;
  // Pauses of the page-guard rounds (rounds 1 to 12, then 13 to 50).
  std::chrono::milliseconds guard_short_pause{350};
  std::chrono::milliseconds guard_long_pause{1200};
};
using SharedHooks = std::shared_ptr<const Hooks>;

// The program's `set_main_init_script`: the console receives its payload through a
// per-document script on `main`, so that a console document loaded after the hand-over still
// finds it.
void set_payload_script(const webview::Window& main, const std::string& script);

// The own origin's offline page, the address `main` shows when the console is not reachable.
std::string offline_url();

// Probes (hosted mode only), records connection-status.json, then configures `main` for the
// console or sends it to the offline page. Never fails; window requests' failures are ignored.
ConnectionReport show_main_with(const webview::App& app, SharedHooks hooks, const std::string& console_url,
                                const std::string& gateway_url, const std::string& bridge_url,
                                const std::string& bridge_token, const std::string& mode);

// The blocking body of the console retry command: show_main_with on the supervisor's current
// addresses, token and mode.
ConnectionReport retry_console(const webview::App& app, const supervisor::Supervisor& supervisor, SharedHooks hooks);

// Writes "Couldn’t start: <message>" into the splash page and shows `main`.
void show_splash_error(const webview::App& app, const std::string& message);

// The page-guard thread's body: 50 runs of the page-guard script in `main`.
void keep_page_guards(webview::App app, SharedHooks hooks);

// What the start thread reads of the supervisor, so that it can be driven without one.
struct Runtime {
  std::function<vtr::Status()> start_all;
  std::function<std::string()> console_url;
  std::function<std::string()> gateway_url;
  std::function<std::string()> bridge_url;
  std::function<std::string()> bridge_token;
  std::function<std::string()> runtime_mode;
};
Runtime runtime_of(std::shared_ptr<supervisor::Supervisor> supervisor);

// The addresses the failed start falls back to.
struct Fallback {
  std::string local_console = "http://127.0.0.1:3100";
  std::string local_gateway = "http://127.0.0.1:3200";
  std::string bridge = "http://127.0.0.1:3500";
};

// The start thread's body: starts the runtime, tells the pages, hands `main` over, and after a
// good start runs `start_reconnect` (which starts the account's reconnect thread).
void start_services(webview::App app, Runtime runtime, std::function<void()> start_reconnect, SharedHooks hooks,
                    Fallback fallback = {});
void start_services(webview::App app, std::shared_ptr<supervisor::Supervisor> supervisor,
                    std::function<void()> start_reconnect, SharedHooks hooks);

}  // namespace vtr::handover
