#include "desktop/commands/table.hpp"

#include <map>

namespace vtr::commands {
namespace {

ArgSpec req(std::string key, ArgType t = ArgType::string) { return {std::move(key), t, false}; }
ArgSpec opt(std::string key, ArgType t = ArgType::string) { return {std::move(key), t, true}; }

constexpr bool kAsync = true;
constexpr bool kInline = false;
constexpr Needs kSup = kNeedsSupervisor;
constexpr Needs kAcct = kNeedsAccount;
// The account steps also reach the bridge through the supervisor.
constexpr Needs kAcctSup = kNeedsAccount | kNeedsSupervisor;

std::vector<CommandSpec> build() {
  using T = ArgType;
  using G = Gate;
  return {
      // desktop/commands: the dispatcher's own bodies, the supervisor's read-only answers among them.
      {"backend_ready", {}, G::none, kInline, kSup},
      {"gateway_url", {}, G::none, kInline, kSup},
      {"console_url", {}, G::none, kInline, kSup},
      {"backend_status", {}, G::none, kInline, kSup},
      {"data_dir_path", {}, G::none, kInline, kSup},
      {"is_desktop", {}},
      {"notify", {req("title"), req("body")}},
      {"open_setup_window", {}},
      {"relaunch_app", {}},

      // desktop/account: the account, the console passphrase and retry, the relays, the device work orders.
      {"desktop_retry_console", {}, G::account, kAsync, kSup},
      {"desktop_auth_status", {}, G::account, kInline, kAcct},
      {"desktop_auth_start", {opt("expectedSubject"), opt("openBrowser", T::boolean)}, G::account, kAsync, kAcctSup},
      {"desktop_auth_reconnect", {opt("expectedSubject")}, G::account, kAsync, kAcctSup},
      {"desktop_auth_sign_out", {}, G::account, kAsync, kAcctSup},
      // The passphrase is the console's Keychain secret: only the trusted account window.
      {"store_passphrase", {req("passphrase")}, G::account},
      {"load_passphrase", {}, G::account},
      {"clear_passphrase", {}, G::account},
      {"desktop_api_request",
       {req("method"), req("path"), opt("body", T::any), opt("headers", T::string_map)},
       G::account,
       kAsync,
       kAcctSup},
      // Its body is read strictly before the gate runs.
      {"desktop_http_request",
       {req("method"), req("path"), opt("headers", T::string_map), opt("body", T::object)},
       G::account_in_body,
       kAsync,
       kAcctSup},
      {"desktop_events_subscribe", {req("id"), req("path"), opt("lastEventId")}, G::account, kInline, kAcct},
      {"desktop_events_unsubscribe", {req("id")}, G::account},
      {"inspect_device_work_order", {req("ventureId"), req("orderId")}, G::account, kAsync, kAcctSup},
      // Known to the dispatcher, granted to no window.
      {"device_work_order_action", {req("ventureId"), req("orderId"), req("action")}, G::account_in_body, kAsync, kAcctSup},

      // desktop/shell: the active venture and its actions, reveal, launch at login, the version.
      {"set_active_venture", {req("ventureId")}, G::none, kInline, kNeedsState},
      {"pause_active_venture", {}, G::none, kInline, kSup},
      {"resume_active_venture", {}, G::none, kInline, kSup},
      {"reveal_in_file_manager", {req("path")}},
      {"autostart_enabled", {}},
      {"set_autostart", {req("enabled", T::boolean)}},
      {"app_version", {}},

      // desktop/runtime: the coding sessions, IDE launch and the local command-line agents.
      {"spawn_coding_control",
       {req("provider"), opt("ventureId"), req("autoApprove", T::boolean), opt("mode"), opt("prompt"),
        opt("resume")},
       G::none,
       kInline,
       kSup},
      {"stdio_write", {req("id"), req("data")}},
      {"kill_coding_control", {req("id")}},
      {"spawn_agent_session",
       {req("provider"), opt("ventureId"), req("autoApprove", T::boolean), opt("model")},
       G::none,
       kInline,
       kSup},
      {"pty_write", {req("id"), req("data")}},
      {"pty_resize", {req("id"), req("cols", T::u16), req("rows", T::u16)}},
      {"kill_agent_session", {req("id")}},
      {"list_agent_sessions", {}},
      {"open_coding_ide", {req("provider"), opt("ventureId"), opt("folderName")}, G::none, kInline, kSup},
      {"list_local_clis", {}, G::none, kInline, kSup},

      // desktop/workstation: tools, permissions, the coach and the setup window, Docker, the builder, venture
      // workspaces and the IDE session.
      {"list_local_tools", {}, G::none, kInline, kSup},
      {"connect_local_tool", {req("name")}, G::none, kInline, kSup},
      {"mark_mac_setup_seen", {}},
      {"close_setup_window", {}, G::none, kAsync},
      {"docker_status", {}, G::none, kInline, kSup},
      {"macos_control_status", {opt("tool")}},
      {"show_permission_coach", {opt("tool")}},
      {"hide_permission_coach", {}},
      {"confirm_macos_permission", {opt("tool")}},
      {"open_macos_privacy_pane", {opt("pane")}},
      {"start_docker", {}},
      {"install_docker", {}, G::none, kAsync},
      {"install_local_builder", {}, G::none, kAsync, kSup},
      {"uninstall_local_builder", {}},
      {"write_zuviri_config", {req("baseUrl"), req("model"), req("apiKey")}},
      {"write_zuviri_files", {req("configYaml"), req("envFile")}},
      {"venture_workspace_path", {req("ventureId"), opt("folderName")}, G::none, kInline, kSup},
      {"start_cursor_ide_session", {req("ventureId"), req("prompt"), opt("folderName")}, G::none, kInline, kSup},
      {"read_venture_landing", {req("ventureId"), opt("folderName")}, G::none, kInline, kSup},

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
