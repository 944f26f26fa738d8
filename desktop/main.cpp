// Entry of veltrane-desktop: the whole program's wiring. Every module gives its command bodies,
// threads, window rules and registries as plain functions; the shell runs them.
#include "desktop/main.hpp"

#include "desktop/account/commands.hpp"
#include "desktop/crash/crash.hpp"
#include "desktop/notices/notices.hpp"
#include "desktop/runtime/commands.hpp"
#include "desktop/shell/run.hpp"
#include "desktop/update/install.hpp"
#include "desktop/update/wire.hpp"
#include "desktop/workstation/commands.hpp"
#include "desktop/workstation/perms.hpp"
#include "desktop/workstation/tools.hpp"
#include "desktop/workstation/ventures.hpp"

namespace vtr::desktop {

shell::Parts program() {
  return shell::Parts{
      .bodies = {account::add_bodies, workstation::add_bodies, sessions::add_bodies, update::add_bodies},
      // The shutdown sequence is the shell's own; `run` adds it.
      .services = {.shutdown = {},
                   .open_privacy_pane = workstation::perms::open_privacy_pane,
                   .permission_status = workstation::permission_status},

      .install_panic_hook = crash::install_panic_hook,
      .test_fault = crash::panic_for_tests,

      .make_stdio_hub = sessions::make_stdio_hub,
      .make_pty_hub = sessions::make_pty_hub,

      .launch_update_check = update::launch_check,
      .poll_notices = notices::poll_notices,
      .reconnect_auth = account::reconnect_auth,
      .accept_auth_callback = account::accept_auth_callback,

      .manage_update_controller = update::manage_controller,
      .show_update_window = update::show_update_window,
      .updates_prevent_close = update::prevent_close,

      .setup_needed = workstation::tools::setup_needed,
      .mark_setup_seen = workstation::tools::mark_setup_seen,
      .ensure_venture_workspace = workstation::ide::ensure_venture_workspace,
  };
}

}  // namespace vtr::desktop

#ifndef VELTRANE_WIRING_ONLY
int main() {
  // The updater finds the program folder from the path the program started from.
  vtr::update_install::remember_start_executable();
  return vtr::shell::run(vtr::desktop::program());
}
#endif
