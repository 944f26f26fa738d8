/*
 * Takes a page's call from command name to answer. dispatch() finds the command's row, then runs
 * it on the calling thread or on the pool. run() reads the arguments, applies the row's window
 * gate, looks up the body and checks that the needed state is there, in that order, before the
 * body gets its Call. Bodies are registered once per command through set_body(), the simple ones
 * by the constructor. Each body may read only the parts of the state that its row names.
 */
#include "desktop/commands/dispatcher.hpp"

#include "common/sync/panic.hpp"
#include "common/sync/thread.hpp"
#include "desktop/commands/gates.hpp"
#include "desktop/commands/windows.hpp"
#include "desktop/supervisor/commands.hpp"

namespace vtr::commands {
namespace {

using Json = nlohmann::json;

vtr::Status update_gate(const Call& call) {
  return require_update_window(call.inv.window, call.inv.page_url, call.console_origin());
}

// The supervisor's read-only commands.
Body supervisor_body(nlohmann::ordered_json (*answer)(supervisor::Supervisor&)) {
  // Takes a plain function pointer, so the lambdas given to it must capture nothing.
  return [answer](const Call& call) -> webview::CommandResult { return answer(call.supervisor()); };
}

}  // namespace

Call::Call(webview::App app, webview::Invocation inv, const CommandSpec* spec, Args args,
           std::shared_ptr<AppState> state)
    : app(std::move(app)), inv(std::move(inv)), spec(spec), args(std::move(args)), state_(std::move(state)) {}

// Stops a body that reads state its row does not declare, even when that state happens to be
// present. A row naming only kNeedsSupervisor may also call state(), because kNeedsState is added,
// but account_handle() panics.
void Call::expect(Needs need) const {
  // Every need holds the state.
  Needs named = spec ? spec->needs : kNeedsNothing;
  if (named != kNeedsNothing) named |= kNeedsState;
  if ((named & need) != need || !meets(state_, need))
    vtr::panic("the body of `" + inv.command + "` reads a part of the state that its row does not name");
}

AppState& Call::state() const {
  expect(kNeedsState);
  return *state_;
}

const std::shared_ptr<supervisor::Supervisor>& Call::supervisor_handle() const {
  expect(kNeedsSupervisor);
  return state_->supervisor;
}

const std::shared_ptr<account::SharedAuth>& Call::account_handle() const {
  expect(kNeedsAccount);
  return state_->auth;
}

// Skips expect() because the gates call it before the needs are checked. Without a state or
// supervisor the origin is empty.
std::string Call::console_origin() const {
  return state_ && state_->supervisor ? state_->supervisor->console_url() : std::string();
}

// Any need at all requires the state object itself; the supervisor and account flags then require
// their own handles as well.
bool meets(const std::shared_ptr<AppState>& state, Needs needs) {
  if (needs == kNeedsNothing) return true;
  if (!state) return false;
  if ((needs & kNeedsSupervisor) && !state->supervisor) return false;
  if ((needs & kNeedsAccount) && !state->auth) return false;
  return true;
}

std::string not_available(std::string_view command) { return "not available yet: " + std::string(command); }

std::string not_ready(std::string_view command) {
  return "application state is not ready for command `" + std::string(command) + "`";
}

vtr::Status account_gate(const Call& call) {
  return require_native_account_window(call.inv.window, call.inv.page_url, call.console_origin());
}

// The inline bodies are in place from construction on, so a later set_body() for one of their
// names panics.
Dispatcher::Dispatcher(Services services) : services_(std::move(services)) { install_inline_bodies(); }

// Both panics catch wiring mistakes: a name missing from the command table, or a second body for
// one command. A non-empty `unready` replaces the standard text given when the needed state is
// absent.
void Dispatcher::set_body(const std::string& name, Body body, std::string unready) {
  if (!find_command(name)) vtr::panic("a body for `" + name + "`, which is not a command");
  if (!bodies_.emplace(name, Entry{std::move(body), std::move(unready)}).second)
    vtr::panic("a second body for the command `" + name + "`");
}

bool Dispatcher::has_body(std::string_view name) const { return bodies_.find(name) != bodies_.end(); }

// False means that the name is no command here, and nothing was sent on `reply`. True means that
// the answer was sent or is left to the pool.
bool Dispatcher::dispatch(const webview::App& app, const webview::Invocation& inv, const webview::Reply& reply) {
  const CommandSpec* spec = find_command(inv.command);
  if (!spec) return false;
  if (!spec->async) {
    reply.send(run(app, inv, *spec));
    return true;
  }
  // The job can outlive this call, so it holds its own app, invocation and reply. It also uses
  // `this`, so the dispatcher must exist until the job has run.
  bool queued = pool_.submit([this, app, inv, spec, reply] {
    webview::CommandResult r = vtr::err(std::string("command failed: ") + inv.command);
    // A body that fails still answers; the page never waits forever.
    bool finished = sync::run_guarded([&] { r = run(app, inv, *spec); });
    if (!finished) r = vtr::err(std::string("command failed: ") + inv.command);
    reply.send(std::move(r));
  });
  // A refused job never runs, so the page has to be answered here.
  if (!queued) reply.reject("the application is exiting");
  return true;
}

// The order decides which error a page sees: bad arguments come before a gate refusal, and a gate
// refusal before word that the command has no body or that the state is not ready.
webview::CommandResult Dispatcher::run(const webview::App& app, const webview::Invocation& inv,
                                       const CommandSpec& spec) {
  auto args = read_args(spec, inv.args);
  if (!args) return vtr::err(args.error());
  auto state = app.state<AppState>();
  Call call(app, inv, &spec, std::move(*args), state);
  // Stays a success when the row names neither gate, so such commands pass straight on.
  vtr::Status gate;
  if (spec.gate == Gate::account) gate = account_gate(call);
  if (spec.gate == Gate::update) gate = update_gate(call);
  if (!gate) return vtr::err(gate.error());
  auto it = bodies_.find(spec.name);
  if (it == bodies_.end()) return vtr::err(not_available(spec.name));
  // Checked before the body runs, so its reads of declared state do not meet an empty handle and
  // panic.
  if (!meets(state, spec.needs))
    return vtr::err(it->second.unready.empty() ? not_ready(spec.name) : it->second.unready);
  return it->second.body(call);
}

void Dispatcher::install_inline_bodies() {
  namespace sc = supervisor::commands;
  set_body("backend_ready", supervisor_body([](supervisor::Supervisor& s) { return sc::backend_ready(s); }));
  set_body("gateway_url", supervisor_body([](supervisor::Supervisor& s) { return sc::gateway_url(s); }));
  set_body("console_url", supervisor_body([](supervisor::Supervisor& s) { return sc::console_url(s); }));
  set_body("backend_status", supervisor_body([](supervisor::Supervisor& s) { return sc::backend_status(s); }));
  set_body("data_dir_path", supervisor_body([](supervisor::Supervisor& s) { return sc::data_dir_path(s); }));

  set_body("is_desktop", [](const Call&) -> webview::CommandResult { return Json(true); });

  // A failure to show the notification is passed to the page as the command's error; success
  // answers null.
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

  // If the shutdown reports an error, that error is the answer and no restart is tried. With no
  // shutdown service set, the restart follows directly.
  set_body("relaunch_app", [this](const Call& call) -> webview::CommandResult {
    // The new instance must not find this one's sessions and bridge still running.
    if (services_.shutdown)
      if (auto stopped = services_.shutdown(call.app); !stopped) return vtr::err(stopped.error());
    call.app.restart();
  });
}

}  // namespace vtr::commands
