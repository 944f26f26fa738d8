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

namespace vtr::commands {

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
// The refusal of a body whose part of AppState is not there (before the setup step registers it).
std::string not_ready(const Call& call);

// The account-window gate over the calling page and the console origin, for the bodies whose
// table row leaves it to them, after their own checks.
vtr::Status account_gate(const Call& call);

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
};

class Dispatcher {
 public:
  // Installs the dispatcher's own bodies; every other command answers not_available().
  explicit Dispatcher(Services services = {});
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Gives a command of the table its body. A name outside the table, or one that has a body
  // already, is a wiring fault: it panics, so a misspelt name cannot pass unnoticed.
  void set_body(const std::string& name, Body body);
  bool has_body(std::string_view name) const;
  Services& services() { return services_; }

  // False (and the call left unanswered) for names outside the command table.
  bool dispatch(const webview::App& app, const webview::Invocation& inv, const webview::Reply& reply);

 private:
  webview::CommandResult run(const webview::App& app, const webview::Invocation& inv, const CommandSpec& spec);
  void install_inline_bodies();
  std::map<std::string, Body, std::less<>> bodies_;
  Services services_;
  TaskPool pool_;
};

// The body of open_macos_privacy_pane: which pane a page's `pane` value opens ("" for none).
std::string privacy_pane_for(const std::optional<std::string>& pane);

}  // namespace vtr::commands
