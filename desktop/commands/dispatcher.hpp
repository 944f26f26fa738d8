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

// One call as a body sees it. What its row needs is there: the dispatcher refused the call
// otherwise, so the readers below never fail for a body that keeps to its row.
class Call {
 public:
  Call(webview::App app, webview::Invocation inv, const CommandSpec* spec, Args args,
       std::shared_ptr<AppState> state);

  webview::App app;
  webview::Invocation inv;  // name, raw arguments, calling window and its page address
  const CommandSpec* spec = nullptr;
  Args args;

  AppState& state() const;
  supervisor::Supervisor& supervisor() const { return *supervisor_handle(); }
  const std::shared_ptr<supervisor::Supervisor>& supervisor_handle() const;
  account::SharedAuth& account() const { return *account_handle(); }
  const std::shared_ptr<account::SharedAuth>& account_handle() const;
  // The hosted console's origin; "" while there is no supervisor (the gates then refuse).
  std::string console_origin() const;

 private:
  // A body that reads what its row does not name is a wiring fault.
  void expect(Needs need) const;
  std::shared_ptr<AppState> state_;
};

// Whether `state` meets `needs`.
bool meets(const std::shared_ptr<AppState>& state, Needs needs);

using Body = std::function<webview::CommandResult(const Call&)>;

// The answer of a command whose body is not built yet.
std::string not_available(std::string_view command);
// The refusal of a call whose row needs a part of AppState that is not there (before the setup
// step registers it).
std::string not_ready(std::string_view command);

// The account-window gate over the calling page and the console origin, for the bodies whose
// table row leaves it to them, after their own checks.
vtr::Status account_gate(const Call& call);

// What the bodies of the dispatcher itself need from the rest of the program. Unset members
// fall back to the behaviour documented on each.
struct Services {
  // The shell's shutdown sequence; run before a relaunch. Unset: nothing to stop.
  std::function<vtr::Status(const webview::App&)> shutdown;
};

class Dispatcher {
 public:
  // Installs the dispatcher's own bodies; every other command answers not_available().
  explicit Dispatcher(Services services = {});
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Gives a command of the table its body. A name outside the table, or one that has a body
  // already, is a wiring fault: it panics, so a misspelt name cannot pass unnoticed.
  // `unready` replaces not_ready() as the refusal of a call whose needs are not met.
  void set_body(const std::string& name, Body body, std::string unready = {});
  bool has_body(std::string_view name) const;
  Services& services() { return services_; }

  // False (and the call left unanswered) for names outside the command table.
  bool dispatch(const webview::App& app, const webview::Invocation& inv, const webview::Reply& reply);

 private:
  webview::CommandResult run(const webview::App& app, const webview::Invocation& inv, const CommandSpec& spec);
  void install_inline_bodies();
  struct Entry {
    Body body;
    std::string unready;
  };
  std::map<std::string, Entry, std::less<>> bodies_;
  Services services_;
  TaskPool pool_;
};

}  // namespace vtr::commands
