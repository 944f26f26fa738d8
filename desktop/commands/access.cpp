#include "desktop/commands/access.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "desktop/commands/table.hpp"

namespace vtr::commands {

namespace {

// Only a build with test hooks can grant the work-order action, so a black-box test can drive
// it; as shipped no window may call it.
bool order_action_granted() {
#ifdef VELTRANE_TEST_HOOKS
  const char* grant = std::getenv("VELTRANE_TEST_GRANT_ORDER_ACTION");
  return grant && std::strcmp(grant, "1") == 0;
#else
  return false;
#endif
}

}  // namespace

std::vector<webview::Permission> app_permissions() {
  webview::Permission app{kAppPermission, {}};
  const bool action = order_action_granted();
  for (const auto& c : command_table())
    if (action || c.name != "device_work_order_action") app.commands.push_back(c.name);
  webview::Permission updates{kUpdatePermission, {"check_for_update", "install_update", "defer_update", "app_version"}};
  return {app, updates};
}

std::vector<webview::Capability> app_grants(const ConsoleOrigins& origins) {
  webview::Capability windows;
  windows.id = "application-windows";
  windows.windows = {"main", "setup", "coach"};
  windows.own_pages = true;
  windows.remote_urls = {"http://127.0.0.1:*", "http://127.0.0.1:*/*", "http://localhost:*", "http://localhost:*/*"};
  for (const auto* o : {&origins.production, &origins.staging}) {
    if (o->empty()) continue;
    windows.remote_urls.push_back(*o);
    windows.remote_urls.push_back(*o + "/*");
  }
  // The framework's window set grants queries only: no page moves, shows, hides or closes a
  // window.
  windows.permissions = {kAppPermission,          "app:default",        "event:default",   "window:default",
                         "notification:default", "autostart:default",  "process:default", "shell:default"};

  webview::Capability updates;
  updates.id = "updates-window";
  updates.windows = {"updates"};
  updates.own_pages = true;
  updates.permissions = {kUpdatePermission, "event:allow-listen", "event:allow-unlisten", "window:allow-close"};
  return {windows, updates};
}

vtr::Result<webview::AccessList> build_access_list(const ConsoleOrigins& origins) {
  return webview::AccessList::build(app_permissions(), app_grants(origins));
}

}  // namespace vtr::commands
