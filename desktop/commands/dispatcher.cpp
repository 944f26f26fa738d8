#include "desktop/commands/dispatcher.hpp"

#include "common/sync/panic.hpp"
#include "common/sync/thread.hpp"
#include "desktop/commands/gates.hpp"
#include "desktop/commands/windows.hpp"
#include "desktop/supervisor/commands.hpp"

namespace vtr::commands {
namespace {

using Json = nlohmann::json;

std::string console_origin(const Call& call) {
  return call.state && call.state->supervisor ? call.state->supervisor->console_url() : std::string();
}

vtr::Status update_gate(const Call& call) {
  return require_update_window(call.inv.window, call.inv.page_url, console_origin(call));
}

// The supervisor's read-only commands: they reject only for want of the state.
Body supervisor_body(nlohmann::ordered_json (*answer)(supervisor::Supervisor&)) {
  return [answer](const Call& call) -> webview::CommandResult {
    if (!call.state || !call.state->supervisor) return vtr::err(not_ready(call));
    return answer(*call.state->supervisor);
  };
}

}  // namespace

std::string not_available(std::string_view command) { return "not available yet: " + std::string(command); }

std::string not_ready(const Call& call) {
  return "application state is not ready for command `" + call.inv.command + "`";
}

vtr::Status account_gate(const Call& call) {
  return require_native_account_window(call.inv.window, call.inv.page_url, console_origin(call));
}

std::string privacy_pane_for(const std::optional<std::string>& pane) {
  if (pane && *pane == "docker") return "";
  if (pane && *pane == "automation") return "Privacy_Automation";
  return "Privacy_Accessibility";
}

Dispatcher::Dispatcher(Services services) : services_(std::move(services)) { install_inline_bodies(); }

void Dispatcher::set_body(const std::string& name, Body body) {
  if (!find_command(name)) vtr::panic("a body for `" + name + "`, which is not a command");
  if (!bodies_.emplace(name, std::move(body)).second) vtr::panic("a second body for the command `" + name + "`");
}

bool Dispatcher::has_body(std::string_view name) const { return bodies_.find(name) != bodies_.end(); }

bool Dispatcher::dispatch(const webview::App& app, const webview::Invocation& inv, const webview::Reply& reply) {
  const CommandSpec* spec = find_command(inv.command);
  if (!spec) return false;
  if (!spec->async) {
    reply.send(run(app, inv, *spec));
    return true;
  }
  bool queued = pool_.submit([this, app, inv, spec, reply] {
    webview::CommandResult r = vtr::err(std::string("command failed: ") + inv.command);
    // A body that fails still answers; the page never waits forever.
    bool finished = sync::run_guarded([&] { r = run(app, inv, *spec); });
    if (!finished) r = vtr::err(std::string("command failed: ") + inv.command);
    reply.send(std::move(r));
  });
  if (!queued) reply.reject("the application is exiting");
  return true;
}

webview::CommandResult Dispatcher::run(const webview::App& app, const webview::Invocation& inv,
                                       const CommandSpec& spec) {
  auto args = read_args(spec, inv.args);
  if (!args) return vtr::err(args.error());
  Call call{app, inv, &spec, std::move(*args), app.state<AppState>()};
  vtr::Status gate;
  if (spec.gate == Gate::account) gate = account_gate(call);
  if (spec.gate == Gate::update) gate = update_gate(call);
  if (!gate) return vtr::err(gate.error());
  auto it = bodies_.find(spec.name);
  if (it == bodies_.end()) return vtr::err(not_available(spec.name));
  return it->second(call);
}

void Dispatcher::install_inline_bodies() {
  namespace sc = supervisor::commands;
  set_body("backend_ready", supervisor_body([](supervisor::Supervisor& s) { return sc::backend_ready(s); }));
  set_body("gateway_url", supervisor_body([](supervisor::Supervisor& s) { return sc::gateway_url(s); }));
  set_body("console_url", supervisor_body([](supervisor::Supervisor& s) { return sc::console_url(s); }));
  set_body("backend_status", supervisor_body([](supervisor::Supervisor& s) { return sc::backend_status(s); }));
  set_body("data_dir_path", supervisor_body([](supervisor::Supervisor& s) { return sc::data_dir_path(s); }));

  set_body("is_desktop", [](const Call&) -> webview::CommandResult { return Json(true); });

  set_body("notify", [](const Call& call) -> webview::CommandResult {
    auto shown = call.app.notify({call.args.string("title"), call.args.string("body")});
    if (!shown) return vtr::err(shown.error());
    return Json(nullptr);
  });

  set_body("open_setup_window", [](const Call& call) -> webview::CommandResult {
    auto shown = show_setup_window(call.app);
    if (!shown) return vtr::err(shown.error());
    return Json(nullptr);
  });

  set_body("relaunch_app", [this](const Call& call) -> webview::CommandResult {
    // The new instance must not find this one's sessions and bridge still running.
    if (services_.shutdown)
      if (auto stopped = services_.shutdown(call.app); !stopped) return vtr::err(stopped.error());
    call.app.restart();
  });

  set_body("open_macos_privacy_pane", [this](const Call& call) -> webview::CommandResult {
    std::string pane = privacy_pane_for(call.args.optional_string("pane"));
    if (!pane.empty() && services_.open_privacy_pane) (void)services_.open_privacy_pane(pane);
    if (!services_.permission_status) return vtr::err(not_available(call.inv.command));
    auto status = services_.permission_status("cursor");
    if (!status) return vtr::err(status.error());
    return std::move(*status);
  });
}

}  // namespace vtr::commands
