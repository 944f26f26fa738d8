#pragma once
// Queued gateway writes: which operations may be queued, and the delivery loop that sends
// them once each, in order, and records what became of every row.
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "runtime/bridge/gateway_client.hpp"
#include "runtime/bridge/session.hpp"
#include "runtime/store/store.hpp"

namespace vtr::routes {

// A gateway path under "/api/" that stays there after decoding: printable ASCII without blanks
// as written, not doubly encoded, no scheme, host, fragment, backslash, dot segment or control
// character, and not an account endpoint.
bool valid_outbox_path(std::string_view path);
// 1 to 200 of ASCII letters, digits, "_", ".", ":" and "-".
bool valid_idempotency_key(std::string_view key);
// Python's truth value of a JSON value.
bool truthy(const nlohmann::json& value);

// A store call that fails only when the database does: its failure is a std::runtime_error.
template <class T>
T must(vtr::Result<T> r) {
  if (!r) throw std::runtime_error("outbox store: " + r.error());
  return std::move(*r);
}
inline void must(const vtr::Status& r) {
  if (!r) throw std::runtime_error("outbox store: " + r.error());
}

// Sends one row: its method and path, its body (none when null), the bearer, and the row's key
// as Idempotency-Key.
using SendRow = std::function<bridge::GatewayResult(const store::OutboxItem& row, const std::string& bearer)>;

struct Delivery {
  bridge::BridgeSession& session;
  // The bearer to use now; raises RouteError like BridgeApp::access_token.
  std::function<std::string()> access_token;
  const store::Store& store;
  SendRow send;
};

// Delivers the session's undelivered rows oldest first, under the session lock, and stops at
// the first row that was not acknowledged; a row that cannot be read is passed over. Answers
// how many were delivered. Scope and token failures pass on as RouteError; a store failure is a
// std::runtime_error.
int replay_outbox(const Delivery& delivery);

}  // namespace vtr::routes
