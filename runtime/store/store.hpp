#pragma once
// The bridge's one SQLite file: the outbox of gateway writes that must arrive exactly once, a
// small scoped cache, and the execution journal of work orders. A store and its copies share
// one connection, opened with the schema on first use and taken by one operation at a time;
// every operation is its own transaction, and file locks order the writers of other stores.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result/result.hpp"
#include "common/time/time.hpp"

namespace vtr::store {

inline constexpr const char* kFileName = "bridge_outbox.sqlite";

// Failure codes callers tell apart; other failures carry the database's own text.
inline constexpr const char* kVerifiedAccountRequired = "verified_account_required";
inline constexpr const char* kIdempotencyConflict = "idempotency_conflict";
inline constexpr const char* kInvalidDeliveryState = "invalid_delivery_state";
inline constexpr const char* kAlreadyRecorded = "native_execution_already_recorded";
inline constexpr const char* kReceiptTooLarge = "native_receipt_too_large";
inline constexpr const char* kExecutionMissing = "native_execution_missing";
// The last_error of a listed outbox row whose stored body cannot be read.
inline constexpr const char* kUnreadableRow = "stored_row_unreadable";

struct Scope {
  std::string gateway;
  std::string account_id;
};

struct JournalScope {
  std::string gateway;
  std::string account_id;
  std::string device_id;
};

struct EnqueueResult {
  std::string idempotency_key;
  bool replayed = false;
  bool already_sent = false;
  std::string state;
};

struct OutboxItem {
  std::string idempotency_key;
  std::string method;
  std::string path;
  nlohmann::json body;
  std::string created_at;
  std::string state;
  std::optional<std::string> last_error;
  std::optional<std::int64_t> response_status;
  // False for a stored row whose body no longer reads (body null, last_error says why): it is
  // listed but never sent.
  bool readable = true;
};

// {idempotency_key, method, path, body, created_at, state, last_error, response_status}
nlohmann::ordered_json to_json(const OutboxItem& item);

// "2026-12-16T08:09:26.123456+00:00"; the fraction is left out when it is zero.
std::string stored_time(vtr::time::SystemTime t);

class Store {
 public:
  // `folder` is created when missing; the clock stamps created_at, sent_at and cached_at.
  explicit Store(std::filesystem::path folder, const vtr::time::Clock& clock = vtr::time::real_clock());

  const std::filesystem::path& file() const { return file_; }

  // Outbox.
  vtr::Result<EnqueueResult> enqueue(const std::string& method, const std::string& path, const nlohmann::json& body,
                                     const std::string& idempotency_key, const Scope& scope) const;
  // Undelivered rows, oldest first.
  vtr::Result<std::vector<OutboxItem>> pending(const Scope& scope) const;
  // True when the row moved from "queued" or "auth_required" to "sending".
  vtr::Result<bool> claim(const std::string& idempotency_key, const Scope& scope) const;
  // Only on a row in "sending"; `state` is "rejected", "delivered", "uncertain" or "auth_required".
  vtr::Status record_result(const std::string& idempotency_key, const Scope& scope, const std::string& state,
                            std::optional<std::int64_t> status, std::optional<std::string> error) const;
  // A row in "sending" whose request surely never left goes back to "queued" with `error`.
  vtr::Status release(const std::string& idempotency_key, const Scope& scope, const std::string& error) const;
  // Every scope: rows cut off in "sending" become "uncertain". Answers how many.
  vtr::Result<int> recover_interrupted() const;

  // Cache.
  vtr::Status put_cache(const std::string& key, const nlohmann::ordered_json& value, const Scope& scope) const;
  vtr::Result<std::optional<nlohmann::ordered_json>> get_cache(const std::string& key, const Scope& scope) const;

  // Execution journal.
  vtr::Status probe() const;
  vtr::Status create(const JournalScope& scope, const std::string& venture_id, const std::string& order_id) const;
  vtr::Status save(const JournalScope& scope, const std::string& venture_id, const std::string& order_id,
                   const nlohmann::json& receipt) const;
  vtr::Result<std::optional<nlohmann::ordered_json>> read(const JournalScope& scope, const std::string& venture_id,
                                                          const std::string& order_id) const;

 private:
  struct Shared;
  class Db;
  template <class F>
  auto with_db(F&& body) const;

  std::filesystem::path folder_;
  std::filesystem::path file_;
  const vtr::time::Clock& clock_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vtr::store
