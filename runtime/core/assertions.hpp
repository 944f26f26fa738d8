#pragma once
// Caller assertions: a short-lived token with which one service vouches to another for the
// user behind one request (path and method bound into the MAC), single-use through its nonce.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/result/result.hpp"
#include "runtime/core/records.hpp"

namespace vtr::core {

inline constexpr std::size_t MIN_SECRET_BYTES = 32;
inline constexpr std::int64_t DEFAULT_TTL_SECONDS = 60;
inline constexpr std::size_t DEFAULT_NONCE_CAPACITY = 10000;

struct AssertionPayload {
  std::string sub;
  std::string email;
  std::string role;
  std::string path;
  std::string method;
  std::string nonce;
  std::int64_t iat = 0;
  std::int64_t exp = 0;
  std::optional<std::string> device_id;
  bool operator==(const AssertionPayload&) const = default;
};

// The payload's JSON text: sorted keys, no blanks, non-ASCII as is.
std::string canonical_payload_json(const AssertionPayload& p);

enum class AssertionReason { bad_format, bad_signature, expired, path_mismatch, method_mismatch, replayed, weak_secret };
std::string_view reason_code(AssertionReason r);

// One family of failures: a reason code for callers that map reasons to answers, and a message
// (the code unless given) that never holds the secret or the token.
struct AssertionFailure {
  AssertionReason reason = AssertionReason::bad_format;
  std::string message;
  std::string_view code() const { return reason_code(reason); }
};

enum class BurnOutcome { fresh, seen, full };

class NonceStore {
 public:
  virtual ~NonceStore() = default;
  // Records `nonce` until `exp` (Unix seconds) when it is new. A store only forgets a nonce
  // once its token has expired at `now`: forgetting a live one would let its token verify twice.
  virtual BurnOutcome burn(std::string_view nonce, std::int64_t exp, std::int64_t now) = 0;
};

// At most `capacity` live nonces; expired ones leave first, and when the store is full of live
// ones a new nonce is refused rather than an old one dropped. One lock covers check and insert.
class LruNonceStore final : public NonceStore {
 public:
  // Throws std::invalid_argument "capacity must be >= 1" below 1.
  explicit LruNonceStore(std::size_t capacity = DEFAULT_NONCE_CAPACITY);
  BurnOutcome burn(std::string_view nonce, std::int64_t exp, std::int64_t now) override;
  std::size_t size() const;
  void clear();

 private:
  void drop_expired(std::int64_t now);  // under mu_
  mutable std::mutex mu_;
  std::size_t capacity_;
  std::map<std::string, std::int64_t, std::less<>> expiry_;   // nonce -> exp
  std::set<std::pair<std::int64_t, std::string>> by_expiry_;  // (exp, nonce)
};

LruNonceStore& default_nonce_store();
void reset_nonce_store();

struct SignRequest {
  std::string sub;
  std::string email;
  std::string role;
  std::string path;
  std::string method;
  std::int64_t ttl_seconds = DEFAULT_TTL_SECONDS;
  std::optional<DateTime> now;  // default utcnow()
  std::optional<std::string> nonce;
  std::optional<std::string> device_id;
};

// "payload.mac", both parts base64url without padding. Throws vtr::crypto::RandomError when no
// nonce is given and the secure generator fails.
vtr::Result<std::string, AssertionFailure> sign_assertion(std::string_view secret, const SignRequest& req);

struct VerifyRequest {
  std::string path;
  std::string method;
  std::optional<DateTime> now;        // default utcnow()
  NonceStore* nonce_store = nullptr;  // default the process's store
};

// The nonce is burnt only when every other check has passed.
vtr::Result<AssertionPayload, AssertionFailure> verify_assertion(std::string_view secret, std::string_view token,
                                                                 const VerifyRequest& req);

std::string normalize_path(std::string_view path);
std::string normalize_method(std::string_view method);
bool is_device_identity(std::string_view value);
// The secret check both sides run first: none when the secret will do.
std::optional<AssertionFailure> check_secret(std::string_view secret);

}  // namespace vtr::core
