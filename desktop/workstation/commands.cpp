/*
 * Binds page command names to lambdas that read the call's arguments, hand the work to the tools,
 * docker and perms modules, and turn what comes back into JSON or a rejection. Bodies that look
 * programs up pass the supervisor's shell search path along, while the permission bodies start
 * from a tool or pane name. The installer and IDE commands join the same dispatcher at the end.
 */
#include "desktop/workstation/commands.hpp"

#include "desktop/workstation/command_helpers.hpp"
#include "desktop/workstation/docker.hpp"
#include "desktop/workstation/ide_commands.hpp"
#include "desktop/workstation/install_commands.hpp"
#include "desktop/workstation/perms.hpp"
#include "desktop/workstation/tools.hpp"
#include "desktop/workstation/ventures.hpp"

namespace vtr::workstation {
namespace {

using commands::Call;
using webview::CommandResult;

std::string tool_arg(const Call& call) { return call.args.optional_string("tool").value_or("cursor"); }

}  // namespace

std::optional<std::string> shell_path(const Call& call) { return call.supervisor().shell_path(); }

CommandResult null_or(const vtr::Status& s) {
  if (!s) return vtr::err(s.error());
  return nlohmann::ordered_json(nullptr);
}

void add_bodies(commands::Dispatcher& d) {
  d.set_body("list_local_tools", [](const Call& call) -> CommandResult {
    return tools::to_json(tools::list_local_tools(shell_path(call)));
  });
  d.set_body("connect_local_tool", [](const Call& call) -> CommandResult {
    const std::string name = call.args.string("name");
    auto connected = tools::connect_local_tool(name, shell_path(call));
    if (connected) return tools::to_json(*connected);
    // The connection has failed; the permission state now decides whether the coach opens, which
    // needs a tool that is not ready and not of kind cli. The page gets the connection error
    // either way.
    auto status = perms::status_for(name);
    if (!status.ready && status.kind != "cli") (void)perms::show_coach_window(call.app, status);
    return vtr::err(connected.error());
  });
  d.set_body("mark_mac_setup_seen", [](const Call&) -> CommandResult { return null_or(tools::mark_setup_seen()); });
  d.set_body("close_setup_window", [](const Call& call) -> CommandResult {
    // The marker is written before the window is hidden, so a failed write leaves the setup on
    // screen. Each step has its own error text, which tells the page how far it got.
    if (!tools::mark_setup_seen()) return vtr::err("mac_setup_preferences_not_saved");
    auto setup = call.app.window("setup");
    if (!setup) return vtr::err("mac_setup_window_unavailable");
    if (!setup->hide()) return vtr::err("mac_setup_window_close_failed");
    return nlohmann::ordered_json(nullptr);
  });
  d.set_body("docker_status", [](const Call& call) -> CommandResult {
    return docker::to_json(docker::status(shell_path(call)));
  });
  d.set_body("macos_control_status", [](const Call& call) -> CommandResult {
    return perms::to_json(perms::status_for(tool_arg(call)));
  });
  d.set_body("show_permission_coach", [](const Call& call) -> CommandResult {
    auto status = perms::request_tool_access(tool_arg(call));
    if (auto shown = perms::show_coach_window(call.app, status); !shown) return vtr::err(shown.error());
    return perms::to_json(status);
  });
  d.set_body("hide_permission_coach", [](const Call& call) -> CommandResult {
    perms::hide_permission_coach(call.app);
    return nlohmann::ordered_json(nullptr);
  });
  d.set_body("confirm_macos_permission", [](const Call& call) -> CommandResult {
    auto status = perms::honor_user_confirmation(tool_arg(call));
    perms::hide_permission_coach(call.app);
    return perms::to_json(status);
  });
  d.set_body("open_macos_privacy_pane", [](const Call& call) -> CommandResult {
    std::string pane = perms::privacy_pane_for(call.args.optional_string("pane"));
    // An empty pane name opens nothing and a failed open is not reported; the answer is Cursor's
    // status whichever pane was asked for.
    if (!pane.empty()) (void)perms::open_privacy_pane(pane);
    return perms::to_json(perms::status_for("cursor"));
  });
  add_installer_bodies(d);
  ide::add_bodies(d);
}

}  // namespace vtr::workstation
