// Test-only driver of the coding-agent layer and the core library: one JSON command per line on
// standard input, one JSON answer per line on standard output (live runs also print each event
// as it is handed over). Each test starts it with the environment its case needs.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "common/json/json.hpp"
#include "common/process/process.hpp"
#include "common/time/time.hpp"
#include "runtime/coding_agents/cli_adapters.hpp"
#include "runtime/coding_agents/cloud_adapters.hpp"
#include "runtime/coding_agents/environment.hpp"
#include "runtime/coding_agents/loader.hpp"
#include "runtime/coding_agents/runner.hpp"
#include "runtime/core/core.hpp"

namespace {

using vtr::coding_agents::Json;
namespace coding_agents = vtr::coding_agents;
namespace core = vtr::core;

// Each value is dumped compactly so that it fills exactly one line, and the stream is flushed at
// once. A test that writes one command and then waits for its answer would block if the line
// stayed in the buffer.
void emit(const Json& j) {
  std::cout << vtr::json::dump(j, vtr::json::compact()) << "\n" << std::flush;
}

// Plain text under "error" is the usual failure shape. The sign and verify commands differ: they
// put an object with a code and a message under the same key.
Json error_of(const std::string& message) {
  Json j = Json::object();
  j["error"] = message;
  return j;
}

// A runner-only adapter from the command: its command line and write flag as given, the events
// read as the Claude adapter reads them.
class ScriptedAdapter final : public coding_agents::CodingAdapter {
 public:
  ScriptedAdapter(std::vector<std::string> argv, std::string flag) : argv_(std::move(argv)), flag_(std::move(flag)) {}
  std::string name() const override { return "scripted"; }
  std::string write_flag() const override { return flag_; }
  std::vector<std::string> build_argv(const coding_agents::CodingRequest&) const override { return argv_; }
  // A temporary ClaudeAdapter is enough here, because parsing needs nothing but the event object
  // passed in.
  vtr::Result<std::optional<coding_agents::AgentEvent>> parse_event(const Json& obj) const override {
    return coding_agents::ClaudeAdapter().parse_event(obj);
  }
  // This passes no options, so a "run" command with a scripted adapter reaches run_live with its
  // defaults, while a "live" command reaches the same function with the options read from the
  // command.
  vtr::Result<coding_agents::CodingResult> run(const coding_agents::CodingRequest& req) override { return coding_agents::run_live(*this, req); }

 private:
  std::vector<std::string> argv_;
  std::string flag_;
};

// The shape of "adapter" decides the source: an object gives a ScriptedAdapter, a name together
// with "recorded" gives an adapter built on those events, and a name alone goes through
// load_adapter. A missing "adapter" member throws, and main turns that into an answer.
vtr::Result<std::unique_ptr<coding_agents::CodingAdapter>> adapter_for(const Json& cmd) {
  const Json& a = cmd.at("adapter");
  // "argv" is required and throws when absent; "write_flag" falls back to empty text.
  if (a.is_object())
    return std::unique_ptr<coding_agents::CodingAdapter>(std::make_unique<ScriptedAdapter>(
        a.at("argv").get<std::vector<std::string>>(), a.value("write_flag", std::string())));
  std::string name = a.get<std::string>();
  // Only these four adapters are built from recorded events. Any other name is an error here and
  // is not passed on to load_adapter, so a test cannot start a real adapter by mistake when it
  // meant to replay one.
  if (cmd.contains("recorded")) {
    auto rec = cmd.at("recorded").get<std::vector<Json>>();
    if (name == "claude") return std::unique_ptr<coding_agents::CodingAdapter>(std::make_unique<coding_agents::ClaudeAdapter>(rec));
    if (name == "codex") return std::unique_ptr<coding_agents::CodingAdapter>(std::make_unique<coding_agents::CodexAdapter>(rec));
    if (name == "cursor") return std::unique_ptr<coding_agents::CodingAdapter>(std::make_unique<coding_agents::CursorAdapter>(rec));
    if (name == "opencode") return std::unique_ptr<coding_agents::CodingAdapter>(std::make_unique<coding_agents::OpenCodeAdapter>(rec));
    return vtr::err("no recorded events for " + name);
  }
  auto loaded = coding_agents::load_adapter(name);
  if (!loaded) return vtr::err(loaded.error().message);
  // The adapter is held by a unique_ptr, which cannot be copied, so it has to be moved out of the
  // loader's result.
  return std::move(*loaded);
}

Json env_json(const std::map<std::string, std::string>& env) {
  Json j = Json::object();
  for (const auto& [k, v] : env) j[k] = v;
  return j;
}

// An absent "now" stays an empty optional and leaves the choice of time to the core call. A given
// one is in whole Unix seconds, which lets a test sign at one fixed moment and verify at another.
std::optional<core::DateTime> now_of(const Json& cmd) {
  if (!cmd.contains("now")) return std::nullopt;
  return core::utc(vtr::time::from_unix_seconds(cmd.at("now").get<std::int64_t>()));
}

Json failure_json(const core::AssertionFailure& f) {
  Json j = Json::object();
  j["code"] = std::string(f.code());
  j["message"] = f.message;
  return j;
}

// The fields are copied as the core returns them. A missing device id becomes null instead of
// being left out, so a test can tell it from an empty one.
Json payload_json(const core::AssertionPayload& p) {
  Json j = Json::object();
  j["sub"] = p.sub;
  j["email"] = p.email;
  j["role"] = p.role;
  j["path"] = p.path;
  j["method"] = p.method;
  j["nonce"] = p.nonce;
  j["iat"] = p.iat;
  j["exp"] = p.exp;
  j["device_id"] = p.device_id ? Json(*p.device_id) : Json(nullptr);
  return j;
}

// No "env" member and an empty "env" object are different inputs: the first gives no map at all,
// the second a map without entries. A value that is not a string throws.
std::optional<core::EnvMap> env_map_of(const Json& cmd) {
  if (!cmd.contains("env")) return std::nullopt;
  core::EnvMap m;
  for (const auto& [k, v] : cmd.at("env").items()) m[k] = v.get<std::string>();
  return m;
}

// The answer keeps the order of the violations it is given, so tests can compare the whole array.
Json violations_json(const std::vector<core::Violation>& vs) {
  Json out = Json::array();
  for (const auto& v : vs) {
    Json j = Json::object();
    j["line"] = v.line();
    j["requirement"] = std::string(core::requirement_text(v.requirement));
    out.push_back(std::move(j));
  }
  return out;
}

// Turns a type name from the command into an error object of that class. The detail defaults to an
// empty object, and the request id is passed on only when the command has one.
std::unique_ptr<core::VeltraneError> make_error(const std::string& type, const std::string& message, const Json& cmd) {
  Json detail = cmd.value("detail", Json::object());
  std::optional<std::string> rid;
  if (cmd.contains("request_id")) rid = cmd.at("request_id").get<std::string>();
// VTR_CORE_ERRORS applies this macro to each error class it lists, giving one name comparison per
// class. Code, Status and Retry are part of the list's signature but are not needed here. The base
// class is compared separately after the list.
#define VTR_MAKE(Name, Code, Status, Retry) \
  if (type == #Name) return std::make_unique<core::Name>(message, detail, rid);
  VTR_CORE_ERRORS(VTR_MAKE)
#undef VTR_MAKE
  if (type == "VeltraneError") return std::make_unique<core::VeltraneError>(message, detail, rid);
  // Null means that the name matched no class; the caller must test for it before using the
  // pointer.
  return nullptr;
}

// Shows both directions of the text mapping: the text is looked up, and the member found is
// written back as text. "index" is the enumerator's numeric value, so a reordered enumeration
// shows up in tests. Both are null when the text matches no member.
template <class E>
Json enum_lookup(const std::string& text) {
  auto m = core::from_text<E>(text);
  Json j = Json::object();
  j["member"] = m ? Json(std::string(core::to_text(*m))) : Json(nullptr);
  j["index"] = m ? Json(static_cast<int>(*m)) : Json(nullptr);
  return j;
}

// Runs one command and returns its final answer. Required members are read with at(), which throws
// when they are absent, and wrong types throw in get(); neither is handled here, since main
// catches them. Optional members are tested with contains() or given a default.
Json handle(const Json& cmd) {
  const std::string op = cmd.at("op").get<std::string>();
  if (op == "load") {
    auto a = coding_agents::load_adapter(cmd.at("adapter").get<std::string>());
    Json j = Json::object();
    if (a) {
      j["name"] = (*a)->name();
      j["write_flag"] = (*a)->write_flag();
    } else {
      j["error"] = a.error().message;
      // Any kind other than the cloud guard is reported as an unknown name, so a new LoadError
      // kind needs its own case here.
      j["kind"] = a.error().kind == coding_agents::LoadError::Kind::cloud_guard ? "cloud_guard" : "unknown_name";
      j["name"] = a.error().name;
    }
    return j;
  }
  // These four commands share the adapter lookup. "parse" leaves first because it needs only
  // "object"; the other three also need a valid "request".
  if (op == "argv" || op == "parse" || op == "run" || op == "live") {
    auto adapter = adapter_for(cmd);
    if (!adapter) return error_of(adapter.error());
    if (op == "parse") {
      auto e = (*adapter)->parse_event(cmd.at("object"));
      if (!e) return error_of(e.error());
      Json j = Json::object();
      // Parsing has three outcomes: an error, a null event for an object that yields none, and an
      // event.
      j["event"] = *e ? (*e)->to_json() : Json(nullptr);
      return j;
    }
    auto req = coding_agents::CodingRequest::from_json(cmd.at("request"));
    if (!req) return error_of(req.error());
    if (op == "argv") {
      Json j = Json::object();
      auto argv = (*adapter)->build_argv(*req);
      j["argv"] = argv;
      // The flag is looked up in the argument list just built, so the answer describes that very
      // command line.
      j["write_flag_used"] = (*adapter)->write_flag_used(argv);
      return j;
    }
    // A starting value is needed because the two branches below assign the result in different
    // ways; both replace it before it is read.
    vtr::Result<coding_agents::CodingResult> result = vtr::err("not run");
    if (op == "run") {
      result = (*adapter)->run(*req);
    } else {
      // Only members present in the command are set, so the others keep the RunOptions defaults.
      coding_agents::RunOptions opts;
      if (cmd.contains("transcript")) opts.transcript_path = cmd.at("transcript").get<std::string>();
      if (cmd.contains("grace_ms")) opts.grace = std::chrono::milliseconds(cmd.at("grace_ms").get<int>());
      if (cmd.contains("poll_ms")) opts.kill_poll = std::chrono::milliseconds(cmd.at("poll_ms").get<int>());
      if (cmd.contains("kill_file")) {
        std::string f = cmd.at("kill_file").get<std::string>();
        // The path is captured by value because f is destroyed at the end of this if block, before
        // run_live can call the switch. A test stops the run by creating the file.
        opts.kill_switch = [f] { return ::access(f.c_str(), F_OK) == 0; };
      }
      // The number of events whose callback succeeds before one fails. With 2, the first two
      // return success and the third returns the error; with 0 the first one fails. The default of
      // -1 turns this off.
      int fail_after = cmd.value("fail_callback_after", -1);
      int seen = 0;
      opts.on_event = [&](const coding_agents::AgentEvent& e) -> vtr::Status {
        // The "live_event" key separates these lines from the final answer. The event is printed
        // before the failure check, so the event on which the callback fails still appears in the
        // output.
        Json j = Json::object();
        j["live_event"] = e.to_json();
        emit(j);
        if (fail_after >= 0 && ++seen > fail_after) return vtr::err("the caller's callback failed");
        return {};
      };
      result = coding_agents::run_live(**adapter, *req, opts);
    }
    if (!result) return error_of(result.error());
    Json j = Json::object();
    j["result"] = result->to_json();
    return j;
  }
  if (op == "child_env") {
    std::optional<coding_agents::EnvMap> base;
    // Without "base" the optional stays empty, which child_env can tell from a base with no
    // entries.
    if (cmd.contains("base")) base = cmd.at("base").get<coding_agents::EnvMap>();
    Json j = Json::object();
    j["env"] = env_json(coding_agents::child_env(base));
    return j;
  }
  if (op == "set_config") {
    coding_agents::set_veltrane_config(cmd.at("config").get<coding_agents::EnvMap>(), cmd.value("mark_auth", true));
    Json j = Json::object();
    // The marker is read from the process environment after the call, so the answer shows what
    // set_veltrane_config left there. Later commands to the same driver process run with that
    // environment.
    const char* m = ::getenv("_VTR_OWNED_AUTH");
    j["marker"] = m ? Json(std::string(m)) : Json(nullptr);
    j["config"] = env_json(coding_agents::veltrane_config());
    return j;
  }
  // The empty object only confirms that the call returned. An "owned" command sent to the same
  // process can then ask about the names.
  if (op == "mark_owned") {
    coding_agents::mark_veltrane_owned(cmd.at("names").get<std::vector<std::string>>());
    return Json::object();
  }
  if (op == "owned") {
    Json j = Json::object();
    j["owned"] = coding_agents::is_veltrane_owned(cmd.at("name").get<std::string>());
    return j;
  }
  if (op == "dotenv") {
    std::optional<std::filesystem::path> path;
    if (cmd.contains("path")) path = cmd.at("path").get<std::string>();
    auto env = coding_agents::load_dotenv_file(path);
    if (!env) return error_of(env.error());
    Json j = Json::object();
    j["env"] = env_json(*env);
    return j;
  }
  // Absent text fields become empty instead of failing here, so a test can leave one out and see
  // how sign_assertion itself responds. Only the secret is required.
  if (op == "sign") {
    core::SignRequest r;
    r.sub = cmd.value("sub", "");
    r.email = cmd.value("email", "");
    r.role = cmd.value("role", "");
    r.path = cmd.value("path", "");
    r.method = cmd.value("method", "");
    r.ttl_seconds = cmd.value("ttl_seconds", core::DEFAULT_TTL_SECONDS);
    r.now = now_of(cmd);
    if (cmd.contains("nonce")) r.nonce = cmd.at("nonce").get<std::string>();
    if (cmd.contains("device_id")) r.device_id = cmd.at("device_id").get<std::string>();
    auto token = core::sign_assertion(cmd.at("secret").get<std::string>(), r);
    Json j = Json::object();
    if (token) j["token"] = *token;
    else j["error"] = failure_json(token.error());
    return j;
  }
  if (op == "verify") {
    core::VerifyRequest r;
    r.path = cmd.value("path", "");
    r.method = cmd.value("method", "");
    r.now = now_of(cmd);
    // The secret and token are required, while path and method may be left empty. A test covers a
    // mismatch by giving values other than those it signed.
    auto p = core::verify_assertion(cmd.at("secret").get<std::string>(), cmd.at("token").get<std::string>(), r);
    Json j = Json::object();
    if (p) j["payload"] = payload_json(*p);
    else j["error"] = failure_json(p.error());
    return j;
  }
  if (op == "check_env") {
    std::optional<std::string> service;
    if (cmd.contains("service")) service = cmd.at("service").get<std::string>();
    // Three modes have their own call; any other value, including a misspelt one, runs
    // ensure_boot_env.
    std::string mode = cmd.value("mode", "ensure");
    auto env = env_map_of(cmd);
    Json j = Json::object();
    // Both exceptions are caught here and not in main, because main would reduce them to a line of
    // text. The contract error also carries the app environment and the violations, which the
    // tests need as separate members.
    try {
      if (mode == "collect") j["violations"] = violations_json(core::collect_violations(env, service));
      else if (mode == "parse_app_env") j["app_env"] = core::parse_app_env(env);
      else if (mode == "cookies_secure") j["secure"] = core::cookies_secure(env);
      else j["violations"] = violations_json(core::ensure_boot_env(env, service));
    } catch (const core::EnvContractError& e) {
      j["contract_error"] = e.what();
      j["app_env"] = e.app_env();
      j["violations"] = violations_json(e.violations());
    } catch (const std::invalid_argument& e) {
      j["argument_error"] = e.what();
    }
    return j;
  }
  if (op == "error_body") {
    auto e = make_error(cmd.at("type").get<std::string>(), cmd.at("message").get<std::string>(), cmd);
    // An unknown type is answered here, before the pointer is used for the body and status.
    if (!e) return error_of("no such error type");
    Json j = Json::object();
    j["body"] = e->to_dict();
    j["status"] = e->http_status();
    return j;
  }
  if (op == "readiness") {
    std::vector<core::Check> checks;
    // Each check must state its name, ok and hard; only the detail may be absent. Checks keep the
    // order of the command.
    for (const Json& c : cmd.value("checks", Json::array()))
      checks.push_back({c.at("name").get<std::string>(), c.at("ok").get<bool>(), c.at("hard").get<bool>(),
                        c.value("detail", "")});
    auto r = core::readiness_payload(cmd.at("service").get<std::string>(), checks, cmd.value("app_env", "local"));
    Json j = Json::object();
    j["body"] = r.body;
    j["status"] = r.status;
    return j;
  }
  if (op == "as_utc") {
    auto t = core::parse_datetime(cmd.at("text").get<std::string>());
    if (!t) return error_of(t.error());
    auto u = core::as_utc(*t);
    Json j = Json::object();
    j["text"] = vtr::time::iso8601_utc(u->reading);
    // This comes from the value as parsed, not from the converted one, so a test can see whether
    // the text itself named a zone.
    j["has_zone"] = t->has_zone();
    return j;
  }
  if (op == "enum") {
    std::string name = cmd.at("enum").get<std::string>(), text = cmd.at("text").get<std::string>();
// The same list technique as for the errors: one comparison per enumeration, each leading to its
// own instance of enum_lookup.
#define VTR_LOOKUP(Name) \
  if (name == #Name) return enum_lookup<core::Name>(text);
    VTR_CORE_ENUMS(VTR_LOOKUP)
#undef VTR_LOOKUP
    return error_of("no such enumeration");
  }
  return error_of("unknown op " + op);
}

}  // namespace

int main() {
  // Set before the first command is read, so it is in force before any command can start a
  // process.
  vtr::process::install_process_policy();
  std::string line;
  while (std::getline(std::cin, line)) {
    // A blank line gets no answer at all, so a test must not wait for one.
    if (line.empty()) continue;
    auto cmd = vtr::json::parse_ordered(line);
    // Bad input is answered and the loop goes on, so later commands still run in the same process.
    if (!cmd || !cmd->is_object()) {
      emit(error_of("not a JSON object"));
      continue;
    }
    // An exception from one command, such as a missing member, becomes its answer. The "driver: "
    // prefix tells it from errors reported by the layers under test.
    try {
      emit(handle(*cmd));
    } catch (const std::exception& e) {
      emit(error_of(std::string("driver: ") + e.what()));
    }
  }
  return 0;
}
