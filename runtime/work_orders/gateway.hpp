#pragma once
// The one sequence of gateway requests that carries out a device work order: read, claim,
// current authority, decisions, admissions, effect receipts and the stop receipt.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/bridge/bridge_app.hpp"
#include "runtime/work_orders/decision.hpp"
#include "runtime/work_orders/errors.hpp"

namespace vtr::work_orders {

inline constexpr std::size_t kGatewayBodyCap = 262144;
inline constexpr std::string_view kBrowserApplication = "com.google.Chrome";

// (gateway origin, account, device) under which a work order began.
struct Identity {
  std::string gateway;
  std::string account_id;
  std::string device_id;
  bool operator==(const Identity&) const = default;
};

// (method, path under the gateway, body or none) → the reply object.
using RequestFn = std::function<nlohmann::json(std::string_view, const std::string&, const std::optional<nlohmann::json>&)>;

// Requests under the pinned identity. The session lock is held only to test the identity and to
// take the bearer, never across the exchange.
RequestFn bound_request(bridge::BridgeApp& app, Identity identity);

// 1 to 128 of ASCII letters, digits, "_" and "-".
bool valid_order_id(std::string_view id);

// The manifest names the browser, exact origins and only browser reads and interactions.
bool browser_scope_compatible(const nlohmann::json& order);

class WorkOrderGateway {
 public:
  WorkOrderGateway(std::string venture_id, std::string order_id, std::string device_id, RequestFn request);

  const std::string& venture_id() const { return venture_id_; }
  const std::string& order_id() const { return order_id_; }
  bool claim_attempted() const { return claim_attempted_; }
  bool claimed() const { return claimed_; }
  const std::optional<std::string>& execution_id() const { return execution_id_; }

  nlohmann::json read();
  nlohmann::json claim();
  nlohmann::json current();
  decision::Candidate decide(const std::string& invocation_id, const decision::Observation& observation);
  bool admit_effect(const std::string& invocation_id, const std::string& observation_digest,
                    const std::string& effect_digest);
  nlohmann::json effect_receipt(const std::string& invocation_id, const std::string& effect_digest,
                                const std::string& outcome);
  nlohmann::json stop_receipt(const std::string& evidence_digest, bool processes_stopped);

 private:
  nlohmann::json send(std::string_view method, const std::string& sub, const std::optional<nlohmann::json>& body = {});

  std::string venture_id_, order_id_, device_id_, path_;
  RequestFn request_;
  std::optional<std::string> review_digest_;
  bool claim_attempted_ = false;
  bool claimed_ = false;
  std::optional<std::string> execution_id_;
};

}  // namespace vtr::work_orders
