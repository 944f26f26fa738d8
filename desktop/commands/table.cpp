#include "desktop/commands/table.hpp"

#include <map>

namespace vtr::commands {
namespace {

ArgSpec req(std::string key, ArgType t = ArgType::string) { return {std::move(key), t, false}; }
ArgSpec opt(std::string key, ArgType t = ArgType::string) { return {std::move(key), t, true}; }

constexpr bool kAsync = true;

std::vector<CommandSpec> build() {
  using T = ArgType;
  using G = Gate;
  return {
      // desktop/commands: the dispatcher's own bodies, the supervisor's read-only answers among them.
      {"backend_ready", {}},
      {"gateway_url", {}},
      {"console_url", {}},
      {"backend_status", {}},
      {"data_dir_path", {}},
      {"is_desktop", {}},
      {"notify", {req("title"), req("body")}},
      {"open_setup_window", {}},
      {"relaunch_app", {}},
      {"open_macos_privacy_pane", {opt("pane")}},

      // desktop/account: the account, the console passphrase and retry, the relays, the device work orders.
      {"desktop_retry_console", {}, G::account, kAsync},
      {"desktop_auth_status", {}, G::account},
      {"desktop_auth_start", {opt("expectedSubject"), opt("openBrowser", T::boolean)}, G::account, kAsync},
      {"desktop_auth_reconnect", {opt("expectedSubject")}, G::account, kAsync},
      {"desktop_auth_sign_out", {}, G::account, kAsync},
      // The passphrase is the console's Keychain secret: only the trusted account window.
      {"store_passphrase", {req("passphrase")}, G::account},
      {"load_passphrase", {}, G::account},
      {"clear_passphrase", {}, G::account},
      {"desktop_api_request",
       {req("method"), req("path"), opt("body", T::any), opt("headers", T::string_map)},
       G::account,
       kAsync},
      // Its body is read strictly before the gate runs.
      {"desktop_http_request",
       {req("method"), req("path"), opt("headers", T::string_map), opt("body", T::object)},
       G::account_in_body,
       kAsync},
      {"desktop_events_subscribe", {req("id"), req("path"), opt("lastEventId")}, G::account},
      {"desktop_events_unsubscribe", {req("id")}, G::account},
      {"inspect_device_work_order", {req("ventureId"), req("orderId")}, G::account, kAsync},
      // Known to the dispatcher, granted to no window.
      {"device_work_order_action", {req("ventureId"), req("orderId"), req("action")}, G::account_in_body, kAsync},

      // desktop/shell: the active venture and its actions, reveal, launch at login, version, the setup window.
      {"set_active_venture", {req("ventureId")}},
      {"venture_workspace_path", {req("ventureId"), opt("folderName")}},
      {"pause_active_venture", {}},
      {"resume_active_venture", {}},
      {"reveal_in_file_manager", {req("path")}},
      {"autostart_enabled", {}},
      {"set_autostart", {req("enabled", T::boolean)}},
      {"app_version", {}},
      {"close_setup_window", {}, G::none, kAsync},

      // desktop/runtime: the coding sessions, IDE launch and the local command-line agents.
      {"spawn_coding_control",
       {req("provider"), opt("ventureId"), req("autoApprove", T::boolean), opt("mode"), opt("prompt"),
        opt("resume")}},
      {"stdio_write", {req("id"), req("data")}},
      {"kill_coding_control", {req("id")}},
      {"spawn_agent_session", {req("provider"), opt("ventureId"), req("autoApprove", T::boolean), opt("model")}},
      {"pty_write", {req("id"), req("data")}},
      {"pty_resize", {req("id"), req("cols", T::u16), req("rows", T::u16)}},
      {"kill_agent_session", {req("id")}},
      {"list_agent_sessions", {}},
      {"open_coding_ide", {req("provider"), opt("ventureId"), opt("folderName")}},
      {"list_local_clis", {}},

      // desktop/workstation: tools, permissions and the coach, Docker, the builder, the IDE session.
      {"list_local_tools", {}},
      {"connect_local_tool", {req("name")}},
      {"mark_mac_setup_seen", {}},
      {"docker_status", {}},
      {"macos_control_status", {opt("tool")}},
      {"show_permission_coach", {opt("tool")}},
      {"hide_permission_coach", {}},
      {"confirm_macos_permission", {opt("tool")}},
      {"start_docker", {}},
      {"install_docker", {}, G::none, kAsync},
      {"install_local_builder", {}, G::none, kAsync},
      {"uninstall_local_builder", {}},
      {"write_zuviri_config", {req("baseUrl"), req("model"), req("apiKey")}},
      {"write_zuviri_files", {req("configYaml"), req("envFile")}},
      {"start_cursor_ide_session", {req("ventureId"), req("prompt"), opt("folderName")}},
      {"read_venture_landing", {req("ventureId"), opt("folderName")}},

      // desktop/update: the update check, deferral and installation.
      {"check_for_update", {}, G::update, kAsync},
      {"request_update_check", {}, G::update},
      {"defer_update", {}, G::update},
      {"install_update", {req("checkId")}, G::update, kAsync},
  };
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = build();
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  static const std::map<std::string, const CommandSpec*, std::less<>> index = [] {
    std::map<std::string, const CommandSpec*, std::less<>> m;
    for (const auto& c : command_table()) m.emplace(c.name, &c);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace vtr::commands
