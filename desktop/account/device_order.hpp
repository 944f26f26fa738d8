#pragma once
// Device work orders as the desktop sees them: the gateway's order document, read strictly and
// checked against the review bounds before the console shows it or an action is relayed, and
// the one code taken from a refused bridge reply.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result/result.hpp"

namespace vtr::account::device_order {

inline constexpr const char* kIdentifierInvalid = "device_order_identifier_invalid";
inline constexpr const char* kReviewUnavailable = "device_order_review_unavailable";
inline constexpr const char* kAccountChanged = "device_order_account_changed";
inline constexpr const char* kDeviceMissing = "device_order_device_missing";
inline constexpr const char* kResponseBounds = "device_order_response_bounds";
inline constexpr const char* kResponseInvalid = "device_order_response_invalid";
inline constexpr const char* kIdentityMismatch = "device_order_identity_mismatch";
inline constexpr const char* kScopeInvalid = "device_order_scope_invalid";
inline constexpr const char* kRequestRejected = "native_order_request_rejected";

// The largest order document, measured as its compact raw-UTF-8 text.
inline constexpr std::size_t kMaxDocumentBytes = 262'144;

enum class OrderState { pending, approved, claimed, cancelled, stopped };
std::string_view state_name(OrderState state);

struct Manifest {
  std::string task_id;
  std::string title;
  std::string instruction;
  std::vector<std::string> applications;
  std::vector<std::string> origins;
  std::vector<std::string> actions;
  std::uint64_t credit_ceiling_micro = 0;
  std::uint64_t duration_seconds = 0;
};

struct WorkOrder {
  std::string id;
  std::string workspace_id;
  std::string venture_id;
  std::string actor_id;
  std::string device_id;
  OrderState state = OrderState::pending;
  std::string review_digest;
  std::string expires_at;
  std::optional<std::string> claimed_at;
  Manifest manifest;
};

// "/api/ventures/{venture}/device-work-orders/{order}", or "device_order_identifier_invalid"
// unless each id is 1 to 128 of A-Z, a-z, 0-9, "-", "_".
vtr::Result<std::string, std::string> review_path(std::string_view venture_id, std::string_view order_id);

// Non-empty, at most `max` Unicode scalar values, no NUL.
bool bounded(std::string_view text, std::size_t max);
// No two items equal, compared byte for byte.
bool distinct(const std::vector<std::string>& items);

// Two or more dot-separated labels of ASCII letters, digits and "-".
bool is_application_id(std::string_view text);
// "https://" in lower case, then a host and an optional port, and nothing else.
bool is_bare_https_origin(std::string_view text);

// Strict readers: a missing key, a wrong type, an unknown state, a manifest key outside its
// set or a number that is not a plain unsigned integer refuses the whole document with
// "device_order_response_invalid". Other top-level keys are skipped.
vtr::Result<Manifest, std::string> read_manifest(const nlohmann::json& value);
vtr::Result<WorkOrder, std::string> read_work_order(const nlohmann::json& value);

// The document's size, its reading, its identity against what was asked, then its bounds; the
// first failure is the answer.
vtr::Result<WorkOrder, std::string> validate_review(nlohmann::json document, std::string_view venture_id,
                                                    std::string_view order_id, std::string_view device_id);

// The console's form: its ten keys in record order, `claimed_at` null when absent.
nlohmann::ordered_json to_json(const WorkOrder& order);
nlohmann::ordered_json to_json(const Manifest& manifest);

// The code of a refused bridge reply: the first qualifying code of `detail`,
// "/detail/error/code" or "/error/code", else "native_order_request_rejected". Never fails.
std::string native_order_error(std::string_view body);

}  // namespace vtr::account::device_order
