// Entry of veltrane-desktop: the web-view shell with its modules plugged in.
#include "desktop/account/commands.hpp"
#include "desktop/crash/crash.hpp"
#include "desktop/notices/notices.hpp"
#include "desktop/runtime/commands.hpp"
#include "desktop/shell/commands.hpp"
#include "desktop/shell/hooks.hpp"
#include "desktop/shell/run.hpp"
#include "desktop/update/wire.hpp"
#include "desktop/workstation/commands.hpp"

int main() {
  vtr::crash::install();
  vtr::account::install(vtr::shell::hooks());
  vtr::workstation::install_hooks(vtr::shell::hooks());
  vtr::sessions::install(vtr::shell::hooks());
  vtr::update::install_hooks();
  vtr::shell::install_shell_commands();
  vtr::notices::install();
  return vtr::shell::run();
}
