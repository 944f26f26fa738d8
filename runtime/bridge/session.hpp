#pragma once
// The one gateway session of the bridge process.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vtr::bridge {

// Fractional Unix seconds.
using Clock = std::function<double()>;
double system_now();

struct Scope {
  std::string gateway;
  std::string account_id;
};

class BridgeSession {
 public:
  explicit BridgeSession(std::string gateway_origin, Clock clock = system_now);

  std::string gateway;
  std::optional<std::string> account_id;
  std::optional<std::string> device_id;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> verifier;
  double verifier_created = 0;
  double expires_at = 0;
  // Read without the lock by /health and /ready.
  std::atomic<bool> connected{false};
  std::optional<std::string> last_error;
  // Guards every field above and every gateway exchange of a route; re-entrant so that helpers
  // can run inside a route that already holds it.
  mutable std::recursive_mutex lock;

  // 401 "verified_account_required" without an account.
  Scope scope() const;
  // Forgets the account, tokens and verifier; the gateway stays.
  void clear();
  // Stores a device token reply: 502 "invalid_device_token_response" when malformed, 401
  // "device_identity_changed" (session cleared) when `same_account` and another identity came.
  void accept_tokens(const nlohmann::json& reply, bool same_account = false);
  // The printed form: no secrets.
  std::string describe() const;
  double now() const { return clock_(); }

 private:
  Clock clock_;
};

}  // namespace vtr::bridge
