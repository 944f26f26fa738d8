// Entry of veltrane-desktop: the whole program's wiring. `program` builds the registries and the
// hand-over's hooks the program keeps for its whole run, gives them to the modules whose bodies
// use them, and hands the rest of each module (bodies, threads, window rules) to the shell;
// `main` builds the supervisor and the account once this launch is the user's one instance.
#include "desktop/main.hpp"

#include "desktop/account/commands.hpp"
#include "desktop/account/events.hpp"
#include "desktop/account/native_auth.hpp"
#include "desktop/crash/crash.hpp"
#include "desktop/handover/handover.hpp"
#include "desktop/notices/notices.hpp"
#include "desktop/runtime/commands.hpp"
#include "desktop/shell/handlers.hpp"
#include "desktop/shell/run.hpp"
#include "desktop/supervisor/supervisor.hpp"
#include "desktop/update/install.hpp"
#include "desktop/update/commands.hpp"
#include "desktop/update/window.hpp"
#include "desktop/workstation/commands.hpp"
#include "desktop/workstation/tools.hpp"

namespace vtr::desktop {

shell::Parts program() {
  // The registries live as long as the program; each body holds the ones it works on.
  std::shared_ptr<sessions::StdioHub> stdio = sessions::make_stdio_hub();
  auto pty = std::make_shared<sessions::PtyHub>();
  auto streams = std::make_shared<events::Hub>(events::timing_from_env());
  auto handover = std::make_shared<const handover::Hooks>(handover::Hooks{
      .set_main_init_script = handover::set_payload_script, .setup_needed = workstation::tools::setup_needed});
  // Before a relaunch, whether asked for by the page or by an installed update.
  auto stop_local_processes = [](const webview::App& app) {
    return shell::shutdown_sequence(app, shell::OnStdioFailure::stop);
  };
  return shell::Parts{
      .bodies = {[streams, handover](commands::Dispatcher& d) { account::add_bodies(d, streams, handover); },
                 workstation::add_bodies,
                 [stdio, pty](commands::Dispatcher& d) { sessions::add_bodies(d, stdio, pty); },
                 [stop_local_processes](commands::Dispatcher& d) { update::add_bodies(d, stop_local_processes); }},
      .services = {.shutdown = stop_local_processes},

      .install_panic_hook = crash::install_panic_hook,
      .test_fault = crash::panic_for_tests,

      .stdio = stdio,
      .pty = pty,
      .events = streams,

      .launch_update_check = update::launch_check,
      .poll_notices = notices::poll_notices,
      .reconnect_auth = account::reconnect_auth,
      .accept_auth_callback = account::accept_auth_callback,

      .manage_update_controller = update::manage_controller,
      .show_update_window = update::show_update_window,
      .updates_prevent_close = update::prevent_close,

      .handover = handover,
      .mark_setup_seen = workstation::tools::mark_setup_seen,
  };
}

}  // namespace vtr::desktop

#ifndef VELTRANE_WIRING_ONLY
int main() {
  // The updater finds the program folder from the path the program started from.
  vtr::update_install::remember_start_executable();
  vtr::shell::Parts parts = vtr::desktop::program();
  vtr::shell::Launch launch = vtr::shell::begin(parts);
  if (const int* ended = std::get_if<int>(&launch)) return *ended;
  // Only the instance builds these: the supervisor runs the login shell to learn its PATH, which
  // a launch that only hands a link over must not wait for.
  auto supervisor = std::make_shared<vtr::supervisor::Supervisor>(vtr::supervisor::Supervisor::create_for_program());
  auto account = std::make_shared<vtr::account::SharedAuth>(vtr::account::NativeAuth(supervisor->gateway_url()));
  return vtr::shell::run(std::get<webview::App>(std::move(launch)), std::move(parts), supervisor, account);
}
#endif
