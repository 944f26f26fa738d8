/*
 * Drives several coding agents behind one interface: each adapter turns a request into a command
 * line and the tool's JSON events into AgentEvents. The shared run() builds the command line
 * first, then replays recorded events if there are any, goes live if the environment allows it, or
 * answers with a failure. OpenCode and the in-house fallback replace that run() with their own. A
 * parse has three outcomes: an error, which ends a replay, an empty value, which means the event
 * is skipped, or an event.
 */
#include "runtime/coding_agents/cli_adapters.hpp"

#include <fcntl.h>

#include <map>

#include "common/process/process.hpp"
#include "common/text/text.hpp"
#include "runtime/coding_agents/runner.hpp"

namespace vtr::coding_agents {
namespace {

using Mapping = std::map<std::string, std::string, std::less<>>;

// Steps shared by the family: the type from "type" or "kind" (default "message"), mapped, and
// kept only when it is an event kind.
std::optional<AgentEventKind> mapped_kind(const Json& obj, const Mapping& mapping) {
  const Json* t = first_non_empty(obj, {"type", "kind"});
  std::string type = t ? render_text(*t) : "message";
  // Types without a mapping pass through unchanged, so a tool may also send the family's own kind
  // names. Text that names no kind yields none, and the callers then skip the object without an
  // error.
  if (auto it = mapping.find(type); it != mapping.end()) type = it->second;
  return kind_from_text(type);
}

AgentEvent event_of(AgentEventKind kind, const Json& obj) {
  AgentEvent e;
  e.kind = kind;
  // The whole object is kept, so members that an adapter does not pick can still be read from the
  // event.
  e.raw = obj;
  return e;
}

// A picked text member kept only when it is a string.
std::optional<std::string> string_only(const Json* v) {
  // An object under the picked key gives no text here, unlike in string_or_object.
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// Strings as they are, objects rendered as text, other values no text.
std::optional<std::string> string_or_object(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_object()) return render_text(*v);
  return std::nullopt;
}

// Stores the value of a Result or returns its error from the enclosing function, so it fits only
// functions that return a vtr::Result. The do/while makes it a single statement, which lets it
// follow an `if` without braces, as CursorAdapter does.
#define VTR_TRY_ASSIGN(target, expr) \
  do {                               \
    auto _r = (expr);                \
    if (!_r) return vtr::err(_r.error()); \
    target = std::move(*_r);         \
  } while (0)

vtr::Result<CodingResult> collect_replay(const CodingAdapter& a, const std::vector<Json>& recorded, bool any_path) {
  CodingResult r;
  for (const Json& obj : recorded) {
    auto e = a.parse_event(obj);
    if (!e) return vtr::err(e.error());
    if (!*e) continue;
    // With `any_path` off, a path on another kind of event, such as a tool call that merely names
    // a file, does not count as a change. Repeated paths are kept: two changes to a.txt list it
    // twice.
    bool counts = any_path || (*e)->kind == AgentEventKind::file_changed;
    if (counts && (*e)->path && !(*e)->path->empty()) r.changed_files.push_back(*(*e)->path);
    // Moved last, since the path above is copied out of this same event.
    r.events.push_back(std::move(**e));
  }
  return r;
}

void add_model(std::vector<std::string>& argv, const CodingRequest& req) {
  // Without a model no flag is passed and the choice stays with the tool.
  if (req.model && !req.model->empty()) {
    argv.push_back("--model");
    argv.push_back(*req.model);
  }
}

}  // namespace

// ---- The family's run ------------------------------------------------------------------------

vtr::Result<CodingResult> CliAdapter::replay(const CodingRequest& req, const std::vector<std::string>& argv) const {
  auto r = collect_replay(*this, *recorded_, false);
  if (!r) return r;
  r->argv = argv;
  r->write_flag_used = write_flag_used(argv);
  // A request that may write needs a command line that really grants it. Otherwise the replay is
  // marked failed, though its events and changed files stay in the result.
  if (req.allow_write && !r->write_flag_used) {
    r->ok = false;
    r->error = "missing_write_flag";
  } else {
    r->ok = true;
    r->session_id = "rec";
  }
  return r;
}

vtr::Result<CodingResult> CliAdapter::run(const CodingRequest& req) {
  std::vector<std::string> argv = build_argv(req);
  // Recorded events go first, so a replay starts no process and needs no CODING_AGENT_LIVE.
  // Without either, the failure still carries the command line that would have been used.
  if (recorded_) return replay(req, argv);
  if (env_flag("CODING_AGENT_LIVE")) return run_live(*this, req);
  CodingResult r = failed_result("live_not_enabled", argv);
  r.write_flag_used = write_flag_used(argv);
  return r;
}

// ---- Claude Code -----------------------------------------------------------------------------

std::vector<std::string> ClaudeAdapter::build_argv(const CodingRequest& req) const {
  std::vector<std::string> argv = {"claude", "-p", "--output-format", "stream-json"};
  // Compared in lower case, so "API_KEY" selects this as well.
  if (vtr::text::ascii_lower(env_text("CLAUDE_AUTH_MODE")) == "api_key") argv.push_back("--bare");
  if (req.allow_write) argv.push_back(write_flag());
  add_model(argv, req);
  // The prompt stays behind the options as the one positional argument; options added later belong
  // above it.
  argv.push_back(req.prompt);
  return argv;
}

vtr::Result<std::optional<AgentEvent>> ClaudeAdapter::parse_event(const Json& obj) const {
  static const Mapping mapping = {{"assistant", "message"}, {"result", "finished"}, {"error", "failed"}};
  auto kind = mapped_kind(obj, mapping);
  if (!kind) return std::optional<AgentEvent>();
  AgentEvent e = event_of(*kind, obj);
  e.text = string_only(first_non_empty(obj, {"text", "message"}));
  VTR_TRY_ASSIGN(e.path, text_member(obj, "path"));
  VTR_TRY_ASSIGN(e.session_id, text_member(obj, "session_id"));
  return std::optional<AgentEvent>(std::move(e));
}

// ---- Codex -----------------------------------------------------------------------------------

std::vector<std::string> CodexAdapter::build_argv(const CodingRequest& req) const {
  // The sandbox option is present in both cases and only its value tells whether writing is
  // allowed.
  std::vector<std::string> argv = {"codex", "exec", "--json", "--skip-git-repo-check", "--ephemeral",
                                   "--sandbox", req.allow_write ? "workspace-write" : "read-only"};
  add_model(argv, req);
  argv.push_back(req.prompt);
  return argv;
}

bool CodexAdapter::write_flag_used(const std::vector<std::string>& argv) const {
  // "--sandbox" alone proves nothing, as a read-only run has it too; the value must be there as
  // well.
  return has_element(argv, "--sandbox") && has_element(argv, "workspace-write");
}

vtr::Result<std::optional<AgentEvent>> CodexAdapter::parse_event(const Json& obj) const {
  static const Mapping mapping = {{"thread.started", "started"}, {"turn.started", "started"},
                                  {"turn.completed", "finished"}, {"turn.failed", "failed"},
                                  {"error", "failed"},           {"item.completed", "tool_result"}};
  auto kind = mapped_kind(obj, mapping);
  if (!kind) return std::optional<AgentEvent>();
  AgentEvent e = event_of(*kind, obj);
  e.text = string_only(first_non_empty(obj, {"text", "message"}));
  VTR_TRY_ASSIGN(e.session_id, text_value(first_non_empty(obj, {"thread_id", "session_id"}), "thread_id"));
  VTR_TRY_ASSIGN(e.path, text_member(obj, "path"));
  // A missing or null "usage" leaves this empty object to be searched, while any other non-object
  // is an error. For example, "turn.completed" with input_tokens 12 and output_tokens 3 becomes a
  // finished event with tokens_in 12 and tokens_out 3.
  Json usage = Json::object();
  if (auto it = obj.find("usage"); it != obj.end() && !it->is_null()) {
    if (!it->is_object()) return vtr::err("field \"usage\" has the wrong type");
    usage = *it;
  }
  VTR_TRY_ASSIGN(e.tokens_in, int_member(usage, "input_tokens"));
  VTR_TRY_ASSIGN(e.tokens_out, int_member(usage, "output_tokens"));
  VTR_TRY_ASSIGN(e.reasoning_tokens, int_member(usage, "reasoning_output_tokens"));
  return std::optional<AgentEvent>(std::move(e));
}

// ---- Cursor ----------------------------------------------------------------------------------

std::vector<std::string> CursorAdapter::build_argv(const CodingRequest& req) const {
  std::vector<std::string> argv = {"cursor-agent", "-p", "--print", "--output-format", "stream-json",
                                   "--stream-partial-output", "--trust", "--workspace", req.workdir.string()};
  if (req.allow_write) argv.push_back(write_flag());
  argv.push_back("--sandbox");
  // The sense is reversed: allowing the network means switching the sandbox off. Write permission
  // does not affect this value.
  argv.push_back(req.allow_network ? "disabled" : "enabled");
  add_model(argv, req);
  // An empty id counts as none, so the option is never left without a value.
  if (req.resume_session_id && !req.resume_session_id->empty()) {
    argv.push_back("--resume");
    argv.push_back(*req.resume_session_id);
  }
  if (env_flag("CODING_AGENT_APPROVE_MCPS")) argv.push_back("--approve-mcps");
  argv.push_back(req.prompt);
  return argv;
}

vtr::Result<std::optional<AgentEvent>> CursorAdapter::parse_event(const Json& obj) const {
  static const Mapping mapping = {{"assistant", "message"}, {"result", "finished"}, {"error", "failed"},
                                  {"system", "started"}};
  auto kind = mapped_kind(obj, mapping);
  if (!kind) return std::optional<AgentEvent>();
  AgentEvent e = event_of(*kind, obj);
  e.text = string_or_object(first_non_empty(obj, {"text", "message"}));
  VTR_TRY_ASSIGN(e.session_id, text_value(first_non_empty(obj, {"session_id", "chatId"}), "session_id"));
  VTR_TRY_ASSIGN(e.path, text_member(obj, "path"));
  // A top-level path wins. Only without one is tool_call.write.path tried, and each level is
  // checked to be an object before it is entered, so other tool calls simply leave the path unset.
  if (!e.path || e.path->empty()) {
    auto call = obj.find("tool_call");
    if (call != obj.end() && call->is_object()) {
      auto write = call->find("write");
      if (write != call->end() && write->is_object()) VTR_TRY_ASSIGN(e.path, text_member(*write, "path"));
    }
  }
  return std::optional<AgentEvent>(std::move(e));
}

// ---- OpenCode --------------------------------------------------------------------------------

std::string OpenCodeAdapter::binary() const { return vtr::process::find_executable("opencode").value_or("opencode"); }

std::vector<std::string> OpenCodeAdapter::build_argv(const CodingRequest& req) const {
  std::vector<std::string> argv = {binary(), "run"};
  add_model(argv, req);
  argv.push_back(req.prompt);
  return argv;
}

vtr::Result<std::optional<AgentEvent>> OpenCodeAdapter::parse_event(const Json& obj) const {
  static const Mapping mapping = {{"text", "message"}, {"tool", "tool_call"}, {"result", "finished"},
                                  {"error", "failed"}};
  auto kind = mapped_kind(obj, mapping);
  if (!kind) return std::optional<AgentEvent>();
  AgentEvent e = event_of(*kind, obj);
  const Json* t = first_non_empty(obj, {"text", "message", "part"});
  if (t && t->is_string()) {
    e.text = t->get<std::string>();
  } else if (t && t->is_object()) {
    auto inner = t->find("text");
    // An object's own "text" is preferred: a part of {"text":"hi"} gives "hi". If that member is
    // missing or counts as false, the whole object is rendered instead.
    e.text = (inner != t->end() && truthy(*inner)) ? render_text(*inner) : render_text(*t);
  }
  VTR_TRY_ASSIGN(e.session_id, text_value(first_non_empty(obj, {"sessionID", "session_id"}), "sessionID"));
  VTR_TRY_ASSIGN(e.path, text_member(obj, "path"));
  return std::optional<AgentEvent>(std::move(e));
}

vtr::Result<CodingResult> OpenCodeAdapter::run(const CodingRequest& req) {
  std::vector<std::string> argv = build_argv(req);
  if (recorded_) {
    // Here any event with a path counts as a changed file, not just file_changed ones.
    auto r = collect_replay(*this, *recorded_, true);
    if (!r) return r;
    r->ok = true;
    r->session_id = "rec";
    // build_argv has no separate write option to look for, so the flag is reported as used on each
    // result built here.
    r->write_flag_used = true;
    r->argv = std::move(argv);
    return r;
  }
  // Asked again because binary() falls back to the bare name, which hides that nothing was found.
  // CODING_AGENT_LIVE is not consulted in this run(): an installed program is enough to go live.
  if (!vtr::process::find_executable("opencode")) {
    CodingResult r = failed_result("binary_missing", argv);
    r.write_flag_used = true;
    return r;
  }
  return run_live(*this, req);
}

// ---- In-house fallback -----------------------------------------------------------------------

std::vector<std::string> InhouseAdapter::build_argv(const CodingRequest& req) const {
  // Serves only as the record in the result; run() does the work itself and starts no program.
  return {"inhouse-coder", "--write", req.workdir.string(), req.prompt};
}

vtr::Result<std::optional<AgentEvent>> InhouseAdapter::parse_event(const Json& obj) const {
  // No type mapping applies: whatever the object holds becomes a message with its full rendering
  // as text, so nothing is skipped.
  AgentEvent e = event_of(AgentEventKind::message, obj);
  e.text = render_text(obj);
  return std::optional<AgentEvent>(std::move(e));
}

vtr::Result<CodingResult> InhouseAdapter::run(const CodingRequest& req) {
  CodingResult r;
  r.argv = build_argv(req);
  if (req.allow_write) {
    auto path = req.workdir / "inhouse_change.txt";
    // Truncating makes a second run leave the same content. O_CREAT makes the file but not its
    // folder, so the workdir must exist already; if opening fails, the caller gets an error and no
    // CodingResult.
    auto fd = vtr::process::open_cloexec(path.string(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd) return vtr::err("cannot write " + path.string() + ": " + fd.error());
    if (auto w = vtr::process::write_all(fd->get(), "ok\n"); !w) return vtr::err("cannot write " + path.string() + ": " + w.error());
    // Recorded only after the write succeeded, and relative to the workdir.
    r.changed_files.push_back("inhouse_change.txt");
  }
  r.ok = true;
  r.session_id = "inhouse";
  r.events.push_back(make_event(AgentEventKind::finished, "done"));
  r.write_flag_used = true;
  return r;
}

}  // namespace vtr::coding_agents
