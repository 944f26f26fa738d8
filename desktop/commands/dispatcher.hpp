#pragma once
// The one handler of the program's page commands: exact name lookup, argument reading, the
// window gates, then the body, now on the main thread or later on the task pool.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result/result.hpp"
#include "desktop/commands/app_state.hpp"
#include "desktop/commands/args.hpp"
#include "desktop/commands/table.hpp"
#include "desktop/commands/task_pool.hpp"
#include "platform/webview/app.hpp"

namespace vtr::desktop::commands {

// One call as a body sees it.
struct Call {
  webview::App app;
  webview::Invocation inv;  // name, raw arguments, calling window and its page address
  const CommandSpec* spec = nullptr;
  Args args;
  std::shared_ptr<AppState> state;  // null until the setup step has registered it
};

using Body = std::function<webview::CommandResult(const Call&)>;

// The answer of a command whose body is not built yet.
std::string not_available(std::string_view command);

// What the bodies of the dispatcher itself need from the rest of the program. Unset members
// fall back to the behaviour documented on each.
struct Services {
  // The shell's shutdown sequence; run before a relaunch. Unset: nothing to stop.
  std::function<vtr::Status(const webview::App&)> shutdown;
  // Opens a System Settings privacy pane by name; the outcome is not used. Unset: nothing opens.
  std::function<bool(const std::string& pane)> open_privacy_pane;
  // A tool's permission status, keys in their record's order. Unset: the command is not
  // available yet.
  std::function<vtr::Result<nlohmann::ordered_json>(const std::string& tool)> permission_status;
  // The window gates; unset: the built-in gates over the calling page and the console origin.
  std::function<vtr::Status(const Call&)> account_gate;
  std::function<vtr::Status(const Call&)> update_gate;
};

class Dispatcher {
 public:
  // Installs the dispatcher's own bodies; every other command answers not_available().
  Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Replaces the body of a known command; false for a name outside the command table.
  bool set_body(const std::string& name, Body body);
  Services& services() { return services_; }

  // False (and the call left unanswered) for names outside the command table.
  bool dispatch(const webview::App& app, const webview::Invocation& inv, const webview::Reply& reply);
  // The gates as the table names them, for bodies that run one themselves.
  vtr::Status account_gate(const Call& call) const;
  vtr::Status update_gate(const Call& call) const;

 private:
  webview::CommandResult run(const webview::App& app, const webview::Invocation& inv, const CommandSpec& spec);
  void install_inline_bodies();
  std::map<std::string, Body, std::less<>> bodies_;
  Services services_;
  TaskPool pool_;
};

// The body of open_macos_privacy_pane: which pane a page's `pane` value opens ("" for none).
std::string privacy_pane_for(const std::optional<std::string>& pane);

}  // namespace vtr::desktop::commands
