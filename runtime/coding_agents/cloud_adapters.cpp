/*
 * Sends a coding request to an agent outside this process and turns the answer into a
 * CodingResult. A run reads its settings from the environment, checks credentials or its injected
 * client, then makes one blocking call; the argv it reports is a record and is not executed. The
 * two vendor endpoints share one path, vendor_request to call_vendor to vendor_success, while the
 * builder has its own POST with other timeout and status rules, which a credit gate may wrap.
 * Expected failures return as a CodingResult with an error code, so callers must look at its ok
 * field as well as at the Result.
 */
#include "runtime/coding_agents/cloud_adapters.hpp"

#include <cstdio>
#include <cstdlib>

#include "build/agent_origins.hpp"
#include "common/http/http.hpp"
#include "common/json/json.hpp"
#include "common/text/text.hpp"

namespace vtr::coding_agents {
namespace {

constexpr const char* kUserAgent = "veltrane-runtime";
constexpr std::string_view kDefaultBuilderUrl = "http://127.0.0.1:8090";

// Keeps unset apart from set but empty, which env_text with an empty() test cannot do for the
// callers here.
std::optional<std::string> env_set(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

std::string trimmed_env(const char* name) { return std::string(vtr::text::trim_unicode(env_text(name))); }

// The first non-empty trimmed variable of the two.
std::string token_from(const char* first, const char* second) {
  // A first variable holding only whitespace trims to empty, so the second one still gets its
  // turn.
  std::string t = trimmed_env(first);
  return t.empty() ? trimmed_env(second) : t;
}

// "scheme:" at the start, as a request needs before it can be prepared.
bool has_scheme(std::string_view url) {
  std::size_t colon = url.find(':');
  // Also covers the empty string, where find gives npos, so url[0] below has a character to read.
  if (colon == std::string_view::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(url[0])) return false;
  for (char c : url.substr(1, colon - 1))
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  return true;
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string body_text(const Json& body) { return vtr::json::dump(body, vtr::json::compact()); }

// Stands in for a vendor's answer without sending anything: a successful result with one finished
// event and a fixed session id.
CodingResult dry_run(const char* session, std::vector<std::string> argv) {
  CodingResult r;
  r.ok = true;
  r.session_id = session;
  r.events.push_back(make_event(AgentEventKind::finished, "dry_run"));
  r.argv = std::move(argv);
  r.write_flag_used = true;
  return r;
}

vtr::http::Request vendor_request(std::string url, std::string body, vtr::http::Headers headers) {
  vtr::http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = std::move(body);
  req.headers = std::move(headers);
  req.user_agent = kUserAgent;
  req.timeout = std::chrono::seconds(60);
  req.redirects = vtr::http::Redirects::library_default();
  req.proxy = vtr::http::Proxy::environment;
  return req;
}

// Exactly one of error and body has meaning, chosen by ok, so test ok before reading either.
struct VendorReply {
  bool ok = false;
  std::string error;  // when not ok
  Json body;          // an object when ok
};

// Status and reply rules shared by the vendors' endpoints.
VendorReply call_vendor(const vtr::http::Request& req) {
  auto got = vtr::http::Client().send(req);
  // No HTTP status exists here, so the transport's own message goes after the code.
  if (!got) return {false, "binary_missing:" + got.error().message, {}};
  long status = got->status;
  // Must come before the range test below, which would otherwise report these two as "exit_401"
  // and "exit_403".
  if (status == 401 || status == 403) return {false, "auth_failure", {}};
  // Anything outside 200 to 299 fails with its number, so a 302 that reaches this point gives
  // "exit_302".
  if (status < 200 || status > 299) return {false, "exit_" + std::to_string(status), {}};
  if (!vtr::text::is_valid_utf8(got->body)) return {false, "binary_missing:reply is not valid UTF-8", {}};
  // A 2xx reply without a body is a success. It becomes an empty object before the parser can
  // reject it, and the callers' fallback texts then fill in the session id and event.
  if (got->body.empty()) return {true, "", Json::object()};
  auto parsed = vtr::json::parse_ordered(got->body);
  if (!parsed) return {false, "binary_missing:reply is not JSON: " + parsed.error(), {}};
  // Callers look up members by key, so a valid JSON array or bare string is refused here.
  if (!parsed->is_object()) return {false, "binary_missing:reply is not a JSON object", {}};
  return {true, "", std::move(*parsed)};
}

std::string first_text(const Json& obj, std::initializer_list<std::string_view> keys, const char* fallback) {
  const Json* v = first_non_empty(obj, keys);
  return v ? render_text(*v) : std::string(fallback);
}

// The finished event keeps the vendor's whole reply in raw, so fields not copied into the result
// can still be read.
CodingResult vendor_success(const Json& body, std::string session_id, std::string event_text,
                            std::vector<std::string> argv) {
  CodingResult r;
  r.ok = true;
  r.session_id = std::move(session_id);
  AgentEvent e = make_event(AgentEventKind::finished, std::move(event_text));
  e.raw = body;
  r.events.push_back(std::move(e));
  r.argv = std::move(argv);
  r.write_flag_used = true;
  return r;
}

// Invalid bytes are replaced before the cut, since utf8_head works on UTF-8 text. Only the
// recorded argv is shortened; the agent gets the full prompt.
std::string head80(const std::string& prompt) { return vtr::text::utf8_head(vtr::text::lossy_utf8(prompt), 80); }

// Renders the entire object as the message, unlike CloudAdapter::parse_event, which shows only its
// "text" member.
AgentEvent whole_object_event(const Json& obj) {
  AgentEvent e = make_event(AgentEventKind::message, render_text(obj));
  e.raw = obj;
  return e;
}

}  // namespace

std::uint32_t fnv1a_32(std::string_view bytes) {
  std::uint32_t h = 2166136261u;
  // The unsigned char matters: a signed byte of 0x80 or more would be sign-extended and change the
  // upper bits of the hash.
  for (unsigned char c : bytes) {
    h ^= c;
    // Unsigned multiplication wraps modulo 2^32, as the algorithm requires. The single byte "a"
    // hashes to e40c292c, and empty input returns the starting value unchanged.
    h *= 16777619u;
  }
  return h;
}

vtr::Result<std::optional<AgentEvent>> CloudAdapter::parse_event(const Json& obj) const {
  // An object without usable text still yields a message event, with empty text and the object in
  // raw, so no input is reported as an error.
  const Json* t = first_non_empty(obj, {"text"});
  AgentEvent e = make_event(AgentEventKind::message, t ? render_text(*t) : std::string());
  e.raw = obj;
  return std::optional<AgentEvent>(std::move(e));
}

// ---- Claude Code routine ---------------------------------------------------------------------

std::vector<std::string> ClaudeRoutineAdapter::build_argv(const CodingRequest& req) const {
  return {"claude-routine", req.workdir.string(), req.prompt};
}

// Credentials are tested before the dry-run flag, so a dry run needs a token and a routine id too.
// The URL is built only after that flag, so a dry run does not test it.
vtr::Result<CodingResult> ClaudeRoutineAdapter::run(const CodingRequest& req) {
  std::vector<std::string> argv = build_argv(req);
  std::string token = token_from("CLAUDE_ROUTINE_TOKEN", "ANTHROPIC_API_KEY");
  std::string routine = trimmed_env("CLAUDE_ROUTINE_ID");
  if (token.empty() || routine.empty()) return failed_result("auth_failure", argv);
  if (env_flag("CLAUDE_ROUTINE_DRY_RUN")) return dry_run("claude_routine_dry", argv);
  // A non-empty override is used as the complete URL, without adding the routine id to it.
  std::string url = env_text("CLAUDE_ROUTINE_FIRE_URL");
  if (url.empty()) url = std::string(vtr::build::kClaudeRoutineOrigin) + "/v1/claude_code/routines/" + routine + "/fire";
  if (!has_scheme(url)) return vtr::err("the routine URL has no scheme: " + url);
  Json body = Json::object();
  // The prompt is the only request field sent; workdir appears just in the recorded argv.
  body["text"] = req.prompt;
  auto reply = call_vendor(vendor_request(url, body_text(body),
                                          {{"Authorization", "Bearer " + token},
                                           {"Content-Type", "application/json"},
                                           {"anthropic-beta", "jahjdhtzrdyp-og-mhjufgt-4397-58-63"}}));
  if (!reply.ok) return failed_result(reply.error, argv);
  return vendor_success(reply.body, first_text(reply.body, {"session_id", "id"}, "claude_routine"),
                        first_text(reply.body, {"url", "status"}, "fired"), argv);
}

// ---- Codex cloud task ------------------------------------------------------------------------

std::vector<std::string> CodexCloudAdapter::build_argv(const CodingRequest& req) const {
  return {"codex-cloud", req.workdir.string(), req.prompt};
}

vtr::Result<CodingResult> CodexCloudAdapter::run(const CodingRequest& req) {
  std::vector<std::string> argv = build_argv(req);
  // CODEX_API_KEY wins when both variables are set.
  std::string key = token_from("CODEX_API_KEY", "OPENAI_API_KEY");
  if (key.empty()) return failed_result("auth_failure", argv);
  Json body = Json::object();
  body["prompt"] = req.prompt;
  body["workdir"] = req.workdir.string();
  body["model"] = req.model ? *req.model : std::string("codex-mini-latest");
  std::string url;
  // A set variable replaces the whole URL, path included. Even an empty value counts as set, and
  // then fails the scheme test below.
  if (auto tasks = env_set("CODEX_CLOUD_TASKS_URL")) {
    url = *tasks;
  } else {
    url = strip_trailing_slashes(env_set("CODEX_CLOUD_BASE_URL").value_or(std::string(vtr::build::kCodexCloudOrigin))) +
          "/v1/codex/tasks";
  }
  // Prepared before the dry-run test: a URL that cannot be used fails a dry run too.
  if (!has_scheme(url)) return vtr::err("the tasks URL has no scheme: " + url);
  if (env_flag("CODEX_CLOUD_DRY_RUN")) return dry_run("codex_cloud_dry", argv);
  auto reply = call_vendor(
      vendor_request(url, body_text(body), {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}}));
  if (!reply.ok) return failed_result(reply.error, argv);
  return vendor_success(reply.body, first_text(reply.body, {"id", "task_id"}, "codex_cloud"),
                        first_text(reply.body, {"status"}, "submitted"), argv);
}

// ---- Cursor cloud agent ----------------------------------------------------------------------

std::vector<std::string> CursorCloudAdapter::build_argv(const CodingRequest& req) const {
  return {"cursor-sdk-cloud", req.workdir.string(), req.prompt};
}

// Goes through the injected SDK instead of HTTP. The key is checked first, so a missing key is
// reported as auth_failure even when there is no SDK.
vtr::Result<CodingResult> CursorCloudAdapter::run(const CodingRequest& req) {
  std::vector<std::string> argv = build_argv(req);
  std::string key = trimmed_env("CURSOR_API_KEY");
  if (key.empty()) return failed_result("auth_failure", argv);
  if (!sdk_ || !sdk_->offers_agent()) return failed_result("binary_missing", argv);
  CursorCallOptions opts;
  opts.api_key = key;
  opts.model = req.model ? *req.model : std::string("composer-2.5");
  Json repos = Json::array();
  Json repo = Json::object();
  repo["url"] = req.workdir.string();
  repo["branch"] = "main";
  repos.push_back(std::move(repo));
  // Cloud placement is preferred. If the SDK lacks cloud options or refuses this repository list,
  // local placement is tried, and if that is not offered either, the prompt goes out with neither
  // field set.
  if (sdk_->offers_cloud_options() && sdk_->accepts_cloud_options(repos)) {
    opts.cloud_repos = std::move(repos);
  } else if (sdk_->offers_local_options()) {
    opts.local_cwd = req.workdir.string();
  }
  if (!sdk_->offers_prompt()) return failed_result("binary_missing", argv);
  auto answer = sdk_->prompt(req.prompt, opts);
  // Every error from the SDK call gets this one code, with the SDK's message after the colon.
  if (!answer) return failed_result("auth_failure:" + answer.error(), argv);
  // Separates two kinds of absence: an answer with no status field counts as "finished", while a
  // status given as null stays empty and passes the next test through !status.
  std::optional<std::string> status = answer->status_given ? answer->status : std::optional<std::string>("finished");
  bool ok = !status || *status == "ok" || *status == "finished" || *status == "completed";
  CodingResult r;
  r.ok = ok;
  r.session_id = answer->id && !answer->id->empty() ? *answer->id : std::string("cursor_cloud");
  r.events.push_back(make_event(ok ? AgentEventKind::finished : AgentEventKind::failed, answer->result.value_or("")));
  r.argv = std::move(argv);
  r.write_flag_used = true;
  // The status holds a value here, because an empty one would have made ok true.
  if (!ok) r.error = *status;
  return r;
}

// ---- In-house builder service ----------------------------------------------------------------

std::vector<std::string> OpenHandsBuilderAdapter::build_argv(const CodingRequest& req) const {
  return {"openhands-builder", "--write", req.workdir.string(), head80(req.prompt)};
}

vtr::Result<std::optional<AgentEvent>> OpenHandsBuilderAdapter::parse_event(const Json& obj) const {
  return std::optional<AgentEvent>(whole_object_event(obj));
}

std::string OpenHandsBuilderAdapter::_url() const {
  std::string url = env_text("BUILDER_SERVICE_URL");
  return strip_trailing_slashes(url.empty() ? std::string(kDefaultBuilderUrl) : url);
}

std::vector<std::pair<std::string, std::string>> OpenHandsBuilderAdapter::_headers() const {
  std::vector<std::pair<std::string, std::string>> h = {{"Content-Type", "application/json"}};
  if (std::string token = trimmed_env("BUILDER_SERVICE_TOKEN"); !token.empty())
    h.emplace_back("Authorization", "Bearer " + token);
  return h;
}

// Reads a whole number with an optional sign and falls back to 50000 for anything else: "+250"
// gives 250, "12x" gives 50000, and "-5" gives 0 because a reserve is not allowed below zero.
std::int64_t OpenHandsBuilderAdapter::_estimate_micro() const {
  std::string v = trimmed_env("BUILDER_CREDIT_RESERVE_MICRO");
  if (!env_set("BUILDER_CREDIT_RESERVE_MICRO")) v = "50000";
  std::string_view s = v;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Eighteen digits reach at most 999999999999999999, which fits in 64 bits, so the loop below
  // cannot overflow. A blank value or a lone sign also ends here.
  if (s.empty() || s.size() > 18) return 50000;
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 50000;
    n = n * 10 + (c - '0');
  }
  return negative ? 0 : n;
}

// Failures that have a result code return as a Posted with a failed result and no token counts.
// The rest return as a PostError, which run reports by message without a gate and by kind with
// one.
vtr::Result<OpenHandsBuilderAdapter::Posted, OpenHandsBuilderAdapter::PostError> OpenHandsBuilderAdapter::_post(
    const CodingRequest& req) const {
  std::vector<std::string> argv = build_argv(req);
  auto failure = [&](const char* code) { return Posted{failed_result(code, argv), std::nullopt, std::nullopt}; };
  Json body = Json::object();
  body["prompt"] = req.prompt;
  body["workdir"] = req.workdir.string();
  body["timeout_s"] = req.timeout_s;
  body["allow_write"] = req.allow_write;
  body["allow_network"] = req.allow_network;
  body["model"] = req.model ? Json(*req.model) : Json(nullptr);
  body["preview"] = true;
  // A path ending in a slash has an empty filename, so the slug comes from its parent: both
  // "/work/shop" and "/work/shop/" give "shop".
  body["venture_slug"] = req.workdir.filename().empty() ? req.workdir.parent_path().filename().string()
                                                        : req.workdir.filename().string();
  auto ws = env_set("BUILDER_WORKSPACE_ID");
  body["workspace_id"] = ws ? Json(*ws) : Json(nullptr);

  vtr::http::Request http;
  http.method = "POST";
  http.url = _url() + "/run";
  http.body = body_text(body);
  http.headers = _headers();
  http.user_agent = kUserAgent;
  // The service gets 30 seconds beyond the task's own limit to send its answer: a timeout_s of 600
  // waits 630, and a negative one counts as 0 and waits 30.
  auto limit = std::chrono::seconds(std::max<std::int64_t>(req.timeout_s, 0) + 30);
  http.connect_timeout = limit;
  http.idle_timeout = limit;
  http.redirects = vtr::http::Redirects::none();
  http.proxy = vtr::http::Proxy::environment;

  auto got = vtr::http::Client().send(http);
  if (!got) {
    using K = vtr::http::NetworkErrorKind;
    // Only these two kinds of network failure have result codes; the others leave as a PostError
    // named after their kind.
    if (got.error().kind == K::not_sent) return failure("infra");
    if (got.error().kind == K::timed_out) return failure("timed_out");
    return vtr::err(PostError{std::string(vtr::http::kind_name(got.error().kind)), got.error().message});
  }
  if (got->status == 401) return failure("auth_failure");
  // Other statuses, such as 404, go on to the body, where the reply's own ok member decides.
  if (got->status >= 500) return failure("infra");
  auto parsed = vtr::json::parse_ordered(got->body);
  if (!parsed) return failure("infra");
  // Text that is not JSON was reported as "infra" above, while JSON of the wrong shape is a
  // PostError.
  if (!parsed->is_object()) return vtr::err(PostError{"invalid_reply", "the builder's reply is not a JSON object"});
  const Json& reply = *parsed;

  Posted out;
  CodingResult& r = out.result;
  r.argv = argv;
  r.write_flag_used = true;
  // A reply without an ok member counts as a failure.
  r.ok = reply.contains("ok") && truthy(reply["ok"]);
  if (auto events = reply.find("events"); events != reply.end() && events->is_array()) {
    // Entries that from_json does not accept are skipped, so one odd event does not lose the
    // reply.
    for (const Json& e : *events)
      if (auto ev = AgentEvent::from_json(e)) r.events.push_back(std::move(*ev));
  }
  auto bad = [](const std::string& what) { return vtr::err(PostError{"invalid_reply", "the builder's reply: " + what}); };
  auto session = text_member(reply, "session_id");
  auto error = text_member(reply, "error");
  auto preview = text_member(reply, "preview_url");
  // All three must pass before any is dereferenced below; a bad member refuses the whole reply.
  if (!session) return bad(session.error());
  if (!error) return bad(error.error());
  if (!preview) return bad(preview.error());
  r.session_id = *session;
  r.error = *error;
  r.preview_url = *preview;
  // Missing or null means no changed files, but a non-array, or one entry that is not a string,
  // refuses the reply.
  if (auto files = reply.find("changed_files"); files != reply.end() && !files->is_null()) {
    if (!files->is_array()) return bad("field \"changed_files\" has the wrong type");
    for (const Json& f : *files) {
      if (!f.is_string()) return bad("field \"changed_files\" has the wrong type");
      r.changed_files.push_back(f.get<std::string>());
    }
  }
  // Kept as raw JSON so that run can tell a missing or null count from a number.
  if (auto p = reply.find("prompt_tokens"); p != reply.end()) out.prompt_tokens = *p;
  if (auto c = reply.find("completion_tokens"); c != reply.end()) out.completion_tokens = *c;
  return out;
}

// Without a gate the post runs uncharged. With one, the post happens inside the gate's callback,
// so the charge spans the call to the service.
vtr::Result<CodingResult> OpenHandsBuilderAdapter::run(const CodingRequest& req) {
  if (!gate_) {
    auto posted = _post(req);
    if (!posted) return vtr::err(posted.error().message);
    return std::move(posted->result);
  }
  std::vector<std::string> argv = build_argv(req);
  ChargeRequest charge;
  if (auto ws = env_set("BUILDER_WORKSPACE_ID")) charge.workspace_id = *ws;
  charge.purpose = "builder";
  charge.estimate_micro = _estimate_micro();
  charge.model = req.model;
  charge.provider = "openhands_builder";
  std::optional<CodingResult> result;
  // Gives 0 for a missing, null, zero or non-numeric count, and cuts fractions: 12.9 becomes 12.
  auto as_count = [](const std::optional<Json>& v) -> std::int64_t {
    if (!v || !truthy(*v) || !v->is_number()) return 0;
    return v->is_number_float() ? static_cast<std::int64_t>(v->get<double>()) : v->get<std::int64_t>();
  };
  auto charged = gate_->charge(charge, [&](CreditMeter& meter) -> vtr::Result<void, GateFailure> {
    auto posted = _post(req);
    if (!posted) return vtr::err(GateFailure{GateFailure::Kind::other, posted.error().kind});
    // The prompt count decides which record is made. A post that failed with a result code has no
    // counts, so it is metered as zero.
    if (posted->prompt_tokens && !posted->prompt_tokens->is_null())
      meter.record(as_count(posted->prompt_tokens), as_count(posted->completion_tokens));
    else
      meter.record_micro(0);
    // The callback returns no value, so the result leaves through the captured variable.
    result = std::move(posted->result);
    return {};
  });
  if (!charged) {
    const GateFailure& f = charged.error();
    // Both credit kinds get the same code. Other failures keep their name, so an unreadable reply
    // passed back by the gate gives "infra:invalid_reply".
    if (f.kind != GateFailure::Kind::other) return failed_result("insufficient_credits", argv);
    return failed_result("infra:" + f.name, argv);
  }
  // Relies on the gate running the callback before it reports success; otherwise result would be
  // empty here.
  return std::move(*result);
}

// ---- Dorv harness turn -----------------------------------------------------------------------

std::vector<std::string> DorvAdapter::build_argv(const CodingRequest& req) const {
  return {"dorv-turn", "--write", req.workdir.string(), head80(req.prompt)};
}

vtr::Result<std::optional<AgentEvent>> DorvAdapter::parse_event(const Json& obj) const {
  return std::optional<AgentEvent>(whole_object_event(obj));
}

vtr::Result<CodingResult> DorvAdapter::run(const CodingRequest& req) {
  std::vector<std::string> argv = build_argv(req);
  // A missing client is an ordinary failed result, with the reason given at construction.
  if (!client_) return failed_result("Dorv client unavailable: " + load_failure_, argv);
  std::string venture = env_text("DORV_BUILD_VENTURE_ID");
  if (venture.empty()) venture = "build";
  DorvScope scope{"channel", "venture:" + venture, "venture:" + venture, "build"};
  std::string text =
      "You are building an MVP in a real sandbox for Veltrane onboarding.\n"
      "Working directory on the agent computer should mirror: " +
      req.workdir.string() + "\n\n" + req.prompt +
      "\n\nWrite the resulting files. Prefer a simple static landing page (index.html + README.md + "
      "package.json) unless the brief says otherwise. When finished, reply with a short summary of files written.";
  // A 32-bit value prints as at most 8 hex digits, so 16 bytes leave room for the terminator.
  char hash[16];
  std::snprintf(hash, sizeof hash, "%x", fnv1a_32(req.prompt));
  // The same venture and prompt give the same key on every run: prompt "a" with no venture set
  // gives "build:build:e40c292c".
  std::string key = "build:" + venture + ":" + hash;
  // The final false is read_only, since the turn has to write files.
  auto turn = client_->run_turn(scope, text, key, client_->dorv_build_turn_timeout_s(), false);
  if (!turn) {
    CodingResult r = failed_result(turn.error(), argv);
    r.events.push_back(make_event(AgentEventKind::failed, turn.error()));
    return r;
  }
  bool ok = turn->status == "ok" || turn->status == "react" || turn->status == "silent";
  // Picks the first text that is present and not empty, else the last argument.
  auto first = [](std::initializer_list<const std::optional<std::string>*> vs, const std::string& last) {
    for (auto* v : vs)
      if (*v && !(*v)->empty()) return **v;
    return last;
  };
  CodingResult r;
  r.ok = ok;
  r.session_id = turn->run_id;
  // The event prefers the reply, then the reason, then the bare status. The error below leaves out
  // the reply, so a failed turn's answer text does not become its error code.
  r.events.push_back(make_event(ok ? AgentEventKind::finished : AgentEventKind::failed,
                                first({&turn->reply, &turn->reason}, turn->status)));
  r.write_flag_used = true;
  r.argv = std::move(argv);
  if (!ok) r.error = first({&turn->reason}, turn->status);
  return r;
}

}  // namespace vtr::coding_agents
