/*
 * Converts the shared records to and from JSON and reads loosely shaped agent output by fixed
 * rules. The record readers check one member at a time and return the first failure, so no
 * half-filled record gets out. They rest on helpers that keep three outcomes apart: a value, none,
 * and a wrong type. The writers put absent optionals as null, which the event reader takes back as
 * none. Nothing is remembered between calls.
 */
#include "runtime/coding_agents/protocol.hpp"

#include <cstdlib>

#include "common/json/json.hpp"
#include "common/text/text.hpp"
#include "common/time/time.hpp"

namespace vtr::coding_agents {
namespace {

// Indexed by the enum's numeric value in both directions, so the order must match AgentEventKind:
// message is 1 and finds "message" here. A kind appended to the enum without a text here would
// make kind_text read past the end.
constexpr std::string_view kKindTexts[] = {"started",      "message", "tool_call", "tool_result",
                                           "file_changed", "usage",   "finished",  "failed"};

std::string wrong_type(std::string_view what) { return "field \"" + std::string(what) + "\" has the wrong type"; }

std::string ts_text(const vtr::core::DateTime& t) {
  std::string s = vtr::time::iso8601_utc(t.reading, 6);
  // The final character of s, its zone mark, gives way to a numeric offset. A time without an
  // offset is written like a zero one, as +00:00.
  if (!t.offset_seconds || *t.offset_seconds == 0) return s.substr(0, s.size() - 1) + "+00:00";
  int off = *t.offset_seconds;
  char sign = off < 0 ? '-' : '+';
  // The sign comes off first, since dividing a negative number would put minus signs inside the
  // fields: -19800 gives '-', 19800 / 3600 = 5 and 330 % 60 = 30, so "-05:30".
  off = off < 0 ? -off : off;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
  return s.substr(0, s.size() - 1) + buf;
}

template <class T>
void put_optional(Json& out, const char* key, const std::optional<T>& v) {
  out[key] = v ? Json(*v) : Json(nullptr);
}

}  // namespace

std::string_view kind_text(AgentEventKind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }

std::optional<AgentEventKind> kind_from_text(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kKindTexts); ++i)
    if (kKindTexts[i] == text) return static_cast<AgentEventKind>(i);
  return std::nullopt;
}

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    // NaN counts as true, since it compares unequal to zero; -0.0 counts as false.
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return true;
  }
}

const Json* first_non_empty(const Json& obj, std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) return nullptr;
  for (std::string_view key : keys) {
    auto it = obj.find(std::string(key));
    // A member that is present but empty is passed over: with the keys text and message, {"text":
    // "", "message": "hi"} yields "hi". The pointer leads into obj and is good only while obj
    // lives unchanged.
    if (it != obj.end() && truthy(*it)) return &*it;
  }
  return nullptr;
}

std::string render_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return vtr::json::dump(v, vtr::json::compact());
}

vtr::Result<std::optional<std::string>> text_value(const Json* v, std::string_view what) {
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return vtr::err(wrong_type(what));
  return std::optional<std::string>(v->get<std::string>());
}

vtr::Result<std::optional<std::string>> text_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::optional<std::string>();
  auto it = obj.find(std::string(key));
  return text_value(it == obj.end() ? nullptr : &*it, key);
}

vtr::Result<std::optional<std::int64_t>> int_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::optional<std::int64_t>();
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return std::optional<std::int64_t>();
  if (it->is_number_integer()) return std::optional<std::int64_t>(it->get<std::int64_t>());
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return std::optional<std::int64_t>(static_cast<std::int64_t>(it->get<std::uint64_t>()));
  return vtr::err(wrong_type(key));
}

bool env_flag(const char* name) {
  // An unset variable gives an empty text and so false; "TRUE" is on, while "on" and " 1" are off.
  std::string v = vtr::text::ascii_lower(env_text(name));
  return v == "1" || v == "yes" || v == "true";
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool has_element(const std::vector<std::string>& argv, std::string_view flag) {
  for (const auto& a : argv)
    if (a == flag) return true;
  return false;
}

bool CodingAdapter::write_flag_used(const std::vector<std::string>& argv) const {
  // Whole elements are compared, so "--write" is not found in "--write=all". An empty write_flag()
  // matches only an empty element, so such an adapter must override this if run_live is to accept
  // its writing requests.
  return has_element(argv, write_flag());
}

// ---- Records ----------------------------------------------------------------------------------

vtr::Result<AgentEvent> AgentEvent::from_json(const Json& j) {
  if (!j.is_object()) return vtr::err("an agent event must be an object");
  AgentEvent e;
  auto kind = j.find("kind");
  if (kind == j.end() || !kind->is_string()) return vtr::err("field \"kind\" is missing or not text");
  auto k = kind_from_text(kind->get<std::string>());
  if (!k) return vtr::err("field \"kind\" is not an event kind");
  e.kind = *k;
  // An absent or null time keeps the member's default, the moment this record was created.
  if (auto ts = j.find("ts"); ts != j.end() && !ts->is_null()) {
    if (!ts->is_string()) return vtr::err(wrong_type("ts"));
    auto t = vtr::core::parse_datetime(ts->get<std::string>());
    if (!t) return vtr::err("field \"ts\" is not an ISO-8601 date-time");
    e.ts = *vtr::core::as_utc(*t);
  }
  for (auto [key, out] : {std::pair{"session_id", &e.session_id}, {"text", &e.text}, {"tool_name", &e.tool_name},
                          {"tool_call_id", &e.tool_call_id}, {"path", &e.path}}) {
    auto v = text_member(j, key);
    if (!v) return vtr::err(v.error());
    *out = *v;
  }
  for (auto [key, out] : {std::pair{"tokens_in", &e.tokens_in}, {"tokens_out", &e.tokens_out},
                          {"reasoning_tokens", &e.reasoning_tokens}}) {
    auto v = int_member(j, key);
    if (!v) return vtr::err(v.error());
    *out = *v;
  }
  // Unlike the text and integer members, raw has no null form: an explicit null is refused, and an
  // absent one leaves the empty object.
  if (auto raw = j.find("raw"); raw != j.end()) {
    if (!raw->is_object()) return vtr::err(wrong_type("raw"));
    e.raw = *raw;
  }
  return e;
}

Json AgentEvent::to_json() const {
  Json out = Json::object();
  out["kind"] = std::string(kind_text(kind));
  out["ts"] = ts_text(ts);
  put_optional(out, "session_id", session_id);
  put_optional(out, "text", text);
  put_optional(out, "tool_name", tool_name);
  put_optional(out, "tool_call_id", tool_call_id);
  put_optional(out, "path", path);
  put_optional(out, "tokens_in", tokens_in);
  put_optional(out, "tokens_out", tokens_out);
  put_optional(out, "reasoning_tokens", reasoning_tokens);
  out["raw"] = raw;
  return out;
}

AgentEvent make_event(AgentEventKind kind, std::optional<std::string> text) {
  AgentEvent e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

vtr::Result<CodingRequest> CodingRequest::from_json(const Json& j) {
  if (!j.is_object()) return vtr::err("a coding request must be an object");
  CodingRequest r;
  auto prompt = j.find("prompt");
  auto workdir = j.find("workdir");
  if (prompt == j.end() || !prompt->is_string()) return vtr::err("field \"prompt\" is missing or not text");
  if (workdir == j.end() || !workdir->is_string()) return vtr::err("field \"workdir\" is missing or not text");
  r.prompt = prompt->get<std::string>();
  r.workdir = workdir->get<std::string>();
  if (auto s = j.find("output_schema"); s != j.end() && !s->is_null()) {
    if (!s->is_object()) return vtr::err(wrong_type("output_schema"));
    r.output_schema = *s;
  }
  for (auto [key, out] : {std::pair{"resume_session_id", &r.resume_session_id}, {"model", &r.model}}) {
    auto v = text_member(j, key);
    if (!v) return vtr::err(v.error());
    *out = *v;
  }
  // Presence is tested first to tell an absent member, which keeps the default 1800, from an
  // explicit null, which int_member reports as none and which is refused here. Zero and negative
  // numbers pass; the runner takes them as a limit already reached.
  if (j.contains("timeout_s")) {
    auto t = int_member(j, "timeout_s");
    if (!t || !*t) return vtr::err(wrong_type("timeout_s"));
    r.timeout_s = **t;
  }
  // An absent flag keeps its default, which grants writing and withholds the network; null is not
  // a boolean and is refused.
  for (auto [key, out] : {std::pair{"allow_write", &r.allow_write}, {"allow_network", &r.allow_network}}) {
    if (auto it = j.find(key); it != j.end()) {
      if (!it->is_boolean()) return vtr::err(wrong_type(key));
      *out = it->get<bool>();
    }
  }
  return r;
}

Json CodingResult::to_json() const {
  Json out = Json::object();
  out["ok"] = ok;
  put_optional(out, "session_id", session_id);
  out["changed_files"] = changed_files;
  Json evs = Json::array();
  for (const auto& e : events) evs.push_back(e.to_json());
  out["events"] = std::move(evs);
  put_optional(out, "error", error);
  out["write_flag_used"] = write_flag_used;
  out["argv"] = argv;
  put_optional(out, "preview_url", preview_url);
  return out;
}

// Gives a refusal the same shape as a finished run, with no events and write_flag_used left false.
CodingResult failed_result(std::string error, std::vector<std::string> argv) {
  CodingResult r;
  r.ok = false;
  r.error = std::move(error);
  r.argv = std::move(argv);
  return r;
}

}  // namespace vtr::coding_agents
