/*
 * Connects the page's session commands to the two session registries and the IDE launcher. A start
 * command reads its arguments into a plan request, has the plan worked out from the supervisor,
 * and only then spawns in the stdio or the terminal registry; the id that comes back is what later
 * write, resize and kill calls name. Results are reduced to JSON on the way out, and errors pass
 * through to the caller unchanged.
 */
#include "desktop/runtime/commands.hpp"

#include "common/text/text.hpp"
#include "desktop/runtime/ide.hpp"
#include "desktop/runtime/plan.hpp"
#include "desktop/runtime/pty.hpp"
#include "desktop/runtime/stdio.hpp"
#include "desktop/workstation/ventures.hpp"

namespace vtr::sessions {
namespace {

using commands::Call;
using webview::CommandResult;
using Stdio = std::shared_ptr<StdioHub>;
using Pty = std::shared_ptr<PtyHub>;

// Success has nothing to report, so the page receives a JSON null.
CommandResult null_or(const vtr::Status& s) {
  if (!s) return vtr::err(s.error());
  return nlohmann::ordered_json(nullptr);
}

CommandResult id_or(const vtr::Result<std::string>& id) {
  if (!id) return vtr::err(id.error());
  return nlohmann::ordered_json(*id);
}


EmitFn emitter(const Call& call) {
  // The closure takes its own copy of the app handle instead of referring to the call, because a
  // session may emit events after the call that started it has returned.
  webview::App app = call.app;
  return [app](const std::string& event, const nlohmann::ordered_json& payload) { (void)app.emit(event, payload); };
}

RevealFn revealer(const Call& call) {
  webview::App app = call.app;
  return [app](const std::string& folder) { (void)app.open_path(folder); };
}

// Fills only the fields both kinds of session share; the callers add prompt and resume, or model.
// The mode is a parameter because terminal sessions fix it while coding sessions let the page
// choose.
PlanRequest plan_request(const Call& call, std::string mode) {
  PlanRequest r;
  r.provider = call.args.string("provider");
  r.venture_id = call.args.optional_string("ventureId");
  r.auto_approve = call.args.boolean("autoApprove");
  r.mode = std::move(mode);
  return r;
}

CommandResult spawn_coding_control(StdioHub& hub, const Call& call) {
  PlanRequest r = plan_request(call, call.args.optional_string("mode").value_or("acp"));
  r.prompt = call.args.optional_string("prompt");
  r.resume = call.args.optional_string("resume");
  auto plan = plan_session(call.supervisor(), r);
  // Stopping here on a failed plan means that neither the IDE nor a process has been started yet.
  if (!plan) return vtr::err(plan.error());
  const auto path = call.supervisor().shell_path();
  // The IDE is a convenience beside the session: the start goes on whatever it answers.
  if (plan->cwd) (void)open_coding_ide(r.provider, *plan->cwd, path, revealer(call));
  return id_or(hub.spawn(emitter(call), r.provider, plan->argv, plan->cwd, path, plan->scrub_vars));
}

CommandResult spawn_agent_session(PtyHub& hub, const Call& call) {
  // The mode is fixed here; a mode sent by the page is not read.
  PlanRequest r = plan_request(call, "interactive");
  r.model = call.args.optional_string("model");
  auto plan = plan_session(call.supervisor(), r);
  if (!plan) return vtr::err(plan.error());
  return id_or(
      hub.spawn(emitter(call), r.provider, plan->argv, plan->cwd, call.supervisor().shell_path(), plan->scrub_vars));
}

// A stdio session by its id, else a terminal session of that id.
CommandResult stop_coding_process(StdioHub& stdio, PtyHub& pty, const Call& call) {
  const std::string id = call.args.string("id");
  auto known = stdio.knows(id);
  // A registry that cannot answer ends the stop with its error: the terminals are not tried, since
  // the id might still be a stdio session.
  if (!known) return vtr::err(known.error());
  if (*known) return null_or(stdio.kill(id));
  // Looking the id up first separates an unknown id, which gets the text below, from a kill that
  // failed, which reports its own error.
  for (const auto& s : pty.list())
    if (s.id == id) return null_or(pty.kill(id));
  return vtr::err(std::string(kStopUnverifiedText));
}

CommandResult open_coding_ide_body(const Call& call) {
  std::optional<std::string> venture = call.args.optional_string("ventureId");
  if (!venture) {
    // The page's choice wins over the active venture. A lock that cannot be taken leaves the
    // venture unset and leads to the error below. The guard's scope ends here, so it is not held
    // while the folder is prepared.
    if (auto g = call.state().active_venture.lock_checked(); g) venture = **g;
  }
  if (!venture) return vtr::err(std::string("no venture to open"));
  auto folder = workstation::ide::ensure_venture_workspace(call.supervisor().data_dir(), *venture,
                                                          call.args.optional_string("folderName"));
  if (!folder) return vtr::err(folder.error());
  // The path becomes text here, with any invalid UTF-8 replaced, because it is passed on as a
  // string.
  auto opened = open_coding_ide(call.args.string("provider"), text::lossy_utf8(folder->native()),
                                call.supervisor().shell_path(), revealer(call));
  return id_or(opened);
}

}  // namespace

void add_bodies(commands::Dispatcher& d, const Stdio& stdio, const Pty& pty) {
  // Each body holds the registry it works on; the registries outlive every call.
  d.set_body("spawn_coding_control", [stdio](const Call& call) { return spawn_coding_control(*stdio, call); });
  d.set_body("stdio_write", [stdio](const Call& call) -> CommandResult {
    return null_or(stdio->write(call.args.string("id"), call.args.string("data")));
  });
  // This command takes both registries because the id may belong to either; kill_agent_session
  // below goes straight to the terminals.
  d.set_body("kill_coding_control",
             [stdio, pty](const Call& call) { return stop_coding_process(*stdio, *pty, call); });
  d.set_body("spawn_agent_session", [pty](const Call& call) { return spawn_agent_session(*pty, call); });
  d.set_body("pty_write", [pty](const Call& call) -> CommandResult {
    return null_or(pty->write(call.args.string("id"), call.args.string("data")));
  });
  d.set_body("pty_resize", [pty](const Call& call) -> CommandResult {
    return null_or(pty->resize(call.args.string("id"), call.args.port("rows"), call.args.port("cols")));
  });
  d.set_body("kill_agent_session",
             [pty](const Call& call) -> CommandResult { return null_or(pty->kill(call.args.string("id"))); });
  d.set_body("list_agent_sessions", [pty](const Call&) -> CommandResult { return to_json(pty->list()); });
  d.set_body("open_coding_ide", open_coding_ide_body);
  d.set_body("list_local_clis", [](const Call& call) -> CommandResult {
    return to_json(list_local_clis(call.supervisor().shell_path()));
  });
}

// The stop fault setting is read once, when the registry is made, so later changes to the
// environment do not reach it.
std::shared_ptr<StdioHub> make_stdio_hub() { return std::make_shared<StdioHub>(stop_fault_from_env()); }

}  // namespace vtr::sessions
