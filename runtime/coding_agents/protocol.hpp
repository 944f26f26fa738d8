#pragma once
// The records every coding-agent adapter shares, the adapter interface, and the small readers of
// agents' JSON that all adapters use.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result/result.hpp"
#include "runtime/core/records.hpp"

namespace vtr::coding_agents {

// Objects keep the order their keys arrived in, so texts rendered from them read as received.
using Json = nlohmann::ordered_json;

enum class AgentEventKind { started, message, tool_call, tool_result, file_changed, usage, finished, failed };
std::string_view kind_text(AgentEventKind kind);
// Only the eight exact texts convert.
std::optional<AgentEventKind> kind_from_text(std::string_view text);

struct AgentEvent {
  AgentEventKind kind = AgentEventKind::message;
  vtr::core::DateTime ts = vtr::core::utcnow();
  std::optional<std::string> session_id;
  std::optional<std::string> text;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> path;
  std::optional<std::int64_t> tokens_in;
  std::optional<std::int64_t> tokens_out;
  std::optional<std::int64_t> reasoning_tokens;
  Json raw = Json::object();

  // Strict: every field of its type ("ts" an ISO-8601 text with any offset, read as UTC without
  // one), "kind" one of the eight; a record that fails is refused whole. Unknown members are ignored.
  static vtr::Result<AgentEvent> from_json(const Json& j);
  Json to_json() const;
};

AgentEvent make_event(AgentEventKind kind, std::optional<std::string> text = std::nullopt);

struct CodingRequest {
  std::string prompt;
  std::filesystem::path workdir;
  std::optional<Json> output_schema;  // carried for the caller; no adapter reads it
  std::optional<std::string> resume_session_id;
  std::optional<std::string> model;
  std::int64_t timeout_s = 1800;
  bool allow_write = true;
  bool allow_network = false;

  static vtr::Result<CodingRequest> from_json(const Json& j);
};

struct CodingResult {
  bool ok = false;
  std::optional<std::string> session_id;
  std::vector<std::string> changed_files;
  std::vector<AgentEvent> events;
  std::optional<std::string> error;
  bool write_flag_used = false;
  std::vector<std::string> argv;
  std::optional<std::string> preview_url;

  Json to_json() const;
};

// A failure that stays in the result, with the command line it was built for.
CodingResult failed_result(std::string error, std::vector<std::string> argv);

class CodingAdapter {
 public:
  virtual ~CodingAdapter() = default;
  virtual std::string name() const = 0;
  // The command-line element that grants writing; empty for an adapter without one.
  virtual std::string write_flag() const = 0;
  virtual std::vector<std::string> build_argv(const CodingRequest& req) const = 0;
  // One printed JSON object: an event, nothing when the line is to be ignored, or an error
  // when a member has the wrong type for the event record.
  virtual vtr::Result<std::optional<AgentEvent>> parse_event(const Json& obj) const = 0;
  // Blocks until the run is over. Failures of the run are in the result; the error here is what
  // cannot become a result (a program that cannot start, a broken stream, a bad URL).
  virtual vtr::Result<CodingResult> run(const CodingRequest& req) = 0;
  // Whether a command line grants writing; by default, the write flag is one of its elements.
  virtual bool write_flag_used(const std::vector<std::string>& argv) const;
};

// ---- Readers shared by the adapters ---------------------------------------------------------

// Python's truth value of a JSON value: null, false, 0, "" and empty containers are false.
bool truthy(const Json& v);
// The first of `keys` whose member is present and true by truthy(); null when none.
const Json* first_non_empty(const Json& obj, std::initializer_list<std::string_view> keys);
// A string as it is; anything else as compact JSON, keys in the order received.
std::string render_text(const Json& v);
// An optional text member: absent or null is none, a string is itself, another type an error.
vtr::Result<std::optional<std::string>> text_member(const Json& obj, std::string_view key);
// As text_member, for a value already picked.
vtr::Result<std::optional<std::string>> text_value(const Json* v, std::string_view what);
// An optional integer member (a JSON integer, not a boolean or a fraction).
vtr::Result<std::optional<std::int64_t>> int_member(const Json& obj, std::string_view key);
// A flag of the environment: its lower-cased value is "1", "yes" or "true" (no trimming).
bool env_flag(const char* name);
// A variable of the environment, empty when unset.
std::string env_text(const char* name);
// True when `flag` equals one of the elements.
bool has_element(const std::vector<std::string>& argv, std::string_view flag);

}  // namespace vtr::coding_agents
