#include "desktop/runtime/commands.hpp"

#include "common/text/text.hpp"
#include "desktop/runtime/ide.hpp"
#include "desktop/runtime/plan.hpp"
#include "desktop/runtime/pty.hpp"
#include "desktop/runtime/stdio.hpp"
#include "desktop/shell/hubs.hpp"
#include "desktop/workstation/ventures.hpp"

namespace vtr::sessions {
namespace {

using commands::Call;
using commands::not_ready;
using webview::CommandResult;

CommandResult null_or(const vtr::Status& s) {
  if (!s) return vtr::err(s.error());
  return nlohmann::ordered_json(nullptr);
}

CommandResult id_or(const vtr::Result<std::string>& id) {
  if (!id) return vtr::err(id.error());
  return nlohmann::ordered_json(*id);
}

std::shared_ptr<StdioHub> stdio_hub(const Call& call) {
  return call.state ? std::dynamic_pointer_cast<StdioHub>(call.state->stdio) : nullptr;
}
std::shared_ptr<PtyHub> pty_hub(const Call& call) {
  return call.state ? std::dynamic_pointer_cast<PtyHub>(call.state->pty) : nullptr;
}

std::optional<std::string> shell_path(const Call& call) {
  if (!call.state || !call.state->supervisor) return std::nullopt;
  return call.state->supervisor->shell_path();
}

EmitFn emitter(const Call& call) {
  webview::App app = call.app;
  return [app](const std::string& event, const nlohmann::ordered_json& payload) { (void)app.emit(event, payload); };
}

RevealFn revealer(const Call& call) {
  webview::App app = call.app;
  return [app](const std::string& folder) { (void)app.open_path(folder); };
}

PlanRequest plan_request(const Call& call, std::string mode) {
  PlanRequest r;
  r.provider = call.args.string("provider");
  r.venture_id = call.args.optional_string("ventureId");
  r.auto_approve = call.args.optional_bool("autoApprove").value_or(false);
  r.mode = std::move(mode);
  return r;
}

CommandResult spawn_coding_control(const Call& call) {
  auto hub = stdio_hub(call);
  if (!hub || !call.state->supervisor) return vtr::err(not_ready(call));
  PlanRequest r = plan_request(call, call.args.optional_string("mode").value_or("acp"));
  r.prompt = call.args.optional_string("prompt");
  r.resume = call.args.optional_string("resume");
  auto plan = plan_session(*call.state->supervisor, r);
  if (!plan) return vtr::err(plan.error());
  const auto path = shell_path(call);
  // The IDE is a convenience beside the session: the start goes on whatever it answers.
  if (plan->cwd) (void)open_coding_ide(r.provider, *plan->cwd, path, revealer(call));
  return id_or(hub->spawn(emitter(call), r.provider, plan->argv, plan->cwd, path, plan->scrub_vars));
}

CommandResult spawn_agent_session(const Call& call) {
  auto hub = pty_hub(call);
  if (!hub || !call.state->supervisor) return vtr::err(not_ready(call));
  PlanRequest r = plan_request(call, "interactive");
  r.model = call.args.optional_string("model");
  auto plan = plan_session(*call.state->supervisor, r);
  if (!plan) return vtr::err(plan.error());
  return id_or(hub->spawn(emitter(call), r.provider, plan->argv, plan->cwd, shell_path(call), plan->scrub_vars));
}

// A stdio session by its id, else a terminal session of that id.
CommandResult stop_coding_process(const Call& call) {
  auto stdio = stdio_hub(call);
  auto pty = pty_hub(call);
  if (!stdio || !pty) return vtr::err(not_ready(call));
  const std::string id = call.args.string("id");
  auto known = stdio->knows(id);
  if (!known) return vtr::err(known.error());
  if (*known) return null_or(stdio->kill(id));
  for (const auto& s : pty->list())
    if (s.id == id) return null_or(pty->kill(id));
  return vtr::err(std::string(kStopUnverifiedText));
}

CommandResult open_coding_ide_body(const Call& call) {
  if (!call.state || !call.state->supervisor) return vtr::err(not_ready(call));
  std::optional<std::string> venture = call.args.optional_string("ventureId");
  if (!venture) {
    if (auto g = call.state->active_venture.lock_checked(); g) venture = **g;
  }
  if (!venture) return vtr::err(std::string("no venture to open"));
  auto folder = workstation::ide::ensure_venture_workspace(call.state->supervisor->data_dir(), *venture,
                                                          call.args.optional_string("folderName"));
  if (!folder) return vtr::err(folder.error());
  auto opened = open_coding_ide(call.args.string("provider"), text::lossy_utf8(folder->native()), shell_path(call),
                                revealer(call));
  return id_or(opened);
}

}  // namespace

void add_bodies(commands::Dispatcher& d) {
  d.set_body("spawn_coding_control", spawn_coding_control);
  d.set_body("stdio_write", [](const Call& call) -> CommandResult {
    auto hub = stdio_hub(call);
    if (!hub) return vtr::err(not_ready(call));
    return null_or(hub->write(call.args.string("id"), call.args.string("data")));
  });
  d.set_body("kill_coding_control", stop_coding_process);
  d.set_body("spawn_agent_session", spawn_agent_session);
  d.set_body("pty_write", [](const Call& call) -> CommandResult {
    auto hub = pty_hub(call);
    if (!hub) return vtr::err(not_ready(call));
    return null_or(hub->write(call.args.string("id"), call.args.string("data")));
  });
  d.set_body("pty_resize", [](const Call& call) -> CommandResult {
    auto hub = pty_hub(call);
    if (!hub) return vtr::err(not_ready(call));
    const auto* cols = call.args.get("cols");
    const auto* rows = call.args.get("rows");
    return null_or(hub->resize(call.args.string("id"), rows ? rows->get<std::uint16_t>() : 0,
                               cols ? cols->get<std::uint16_t>() : 0));
  });
  d.set_body("kill_agent_session", [](const Call& call) -> CommandResult {
    auto hub = pty_hub(call);
    if (!hub) return vtr::err(not_ready(call));
    return null_or(hub->kill(call.args.string("id")));
  });
  d.set_body("list_agent_sessions", [](const Call& call) -> CommandResult {
    auto hub = pty_hub(call);
    if (!hub) return nlohmann::ordered_json::array();
    return to_json(hub->list());
  });
  d.set_body("open_coding_ide", open_coding_ide_body);
  d.set_body("list_local_clis", [](const Call& call) -> CommandResult {
    return to_json(list_local_clis(shell_path(call)));
  });
}

std::shared_ptr<commands::StdioSessions> make_stdio_hub() {
  return std::make_shared<StdioHub>(shell::stdio_stop_fault_from_env(),
                                    [] { shell::trace_shutdown_step("stdio.kill_all"); });
}

std::shared_ptr<commands::PtySessions> make_pty_hub() {
  return std::make_shared<PtyHub>([] { shell::trace_shutdown_step("pty.kill_all"); });
}

}  // namespace vtr::sessions
