#pragma once
// The account's records: the saved credentials (Session, Pending, Record), the status the pages
// see (Status) and the answer of gateway calls and account refusals (Reply).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result/result.hpp"

namespace vtr::account::auth {

struct Session {
  std::string gateway;
  std::string subject;
  std::string device_id;
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_at = 0;
  bool refresh_in_flight = false;
  bool revocation_pending = false;
  friend bool operator==(const Session&, const Session&) = default;
};

struct Pending {
  std::string gateway;
  std::string verifier;
  std::string state;
  std::uint64_t created = 0;
  std::optional<std::string> expected_subject;
  friend bool operator==(const Pending&, const Pending&) = default;
};

// The saved item's payload.
struct Record {
  std::optional<Session> session;
  std::optional<Pending> pending;
  std::optional<std::string> last_subject;
  // Nothing worth keeping: the item is deleted instead of written.
  bool empty() const { return !session && !pending && !last_subject; }
  friend bool operator==(const Record&, const Record&) = default;
};

struct Status {
  std::optional<std::string> login_url;
  std::string state = "signed_out";
  std::optional<std::string> subject;
  std::optional<std::string> device_id;
  std::optional<std::string> error;
  bool persisted = false;
  bool bridge_connected = false;
  friend bool operator==(const Status&, const Status&) = default;
};

// Writers keep the fixed key orders of the saved and page forms.
nlohmann::ordered_json to_json(const Session& session);
nlohmann::ordered_json to_json(const Pending& pending);
nlohmann::ordered_json to_json(const Record& record);
nlohmann::ordered_json to_json(const Status& status);

// Compact text of the saved item. Fails only on text that is not valid UTF-8.
vtr::Result<std::string> write_record(const Record& record);

// Strict reading of a saved item: a repeated key at any level, a missing required key or a value
// of the wrong type refuses the whole record; unknown keys are skipped. Error texts name keys
// only, never values.
vtr::Result<Record> read_record(std::string_view text);
vtr::Result<Session> read_session(const nlohmann::json& value);
vtr::Result<Pending> read_pending(const nlohmann::json& value);

// Answer of a gateway call or of an account refusal. `data` is the gateway's JSON body (null for
// an empty one) or an error object built here; its objects keep their keys in ascending order.
struct Reply {
  std::uint16_t status = 0;
  nlohmann::json data;

  // {"error": {"code": code, "message": code with "_" as " "}}
  static Reply error(std::uint16_t status, std::string_view code);
  // 503 for a request that has left while its outcome cannot be checked.
  static Reply sent_unconfirmed(std::string_view code);

  // The page form: "status" then "data".
  nlohmann::ordered_json to_json() const;
  std::string to_text() const;

  friend bool operator==(const Reply&, const Reply&) = default;
};

inline constexpr const char* kSentUnconfirmedMessage =
    "The request was sent, but account verification is still pending. Check its result after account "
    "access resumes before repeating a change.";

// The error code of an error reply, when its data has one.
std::optional<std::string> error_code(const Reply& reply);

}  // namespace vtr::account::auth
