// Entry of veltrane-desktop: the web-view shell.
#include "desktop/account/commands.hpp"
#include "desktop/shell/hooks.hpp"
#include "desktop/shell/run.hpp"

int main() {
  vtr::account::install(vtr::shell::hooks());
  return vtr::shell::run();
}
