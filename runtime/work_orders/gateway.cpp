/*
 * Speaks to the gateway about one work order: claims it, rechecks it, asks for browser decisions,
 * and reports effects and the stop. bound_request() makes a transport tied to one signed-in
 * identity, and WorkOrderGateway sends its exchanges through the function it was given. claim()
 * has to succeed first, as it records the review digest and execution id; current() compares the
 * order with both, and decide() and admit_effect() call it before they send.
 */
#include "runtime/work_orders/gateway.hpp"

#include "common/json/json.hpp"
#include "common/log/log.hpp"

namespace vtr::work_orders {
namespace {

bool lower_hex64(const nlohmann::json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Needs at least one ASCII letter or digit after the prefix: "dex_a1" passes, "dex_" and "dex_a-1"
// do not.
bool valid_execution_id(const nlohmann::json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() < 5 || s.rfind("dex_", 0) != 0) return false;
  for (std::size_t i = 4; i < s.size(); ++i) {
    char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// The type is compared too, because the library treats 1 and 1.0 as equal. find() on something
// other than an object gives end(), so a reply of the wrong shape is simply a mismatch.
bool is_exactly(const nlohmann::json& obj, const char* key, const nlohmann::json& want) {
  auto it = obj.find(key);
  return it != obj.end() && it->type() == want.type() && *it == want;
}

bool same_identity(const bridge::BridgeSession& s, const Identity& id, bool connected = true) {
  return (!connected || s.connected) && s.gateway == id.gateway && s.account_id == id.account_id && s.device_id == id.device_id;
}

}  // namespace

// Allows only characters that need no escaping in a URL, because the constructor puts the ids
// straight into the request path.
bool valid_order_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-'))
      return false;
  return true;
}

// Wants the browser as the sole application, a non-empty list of origins, and actions that include
// browser.read. Adding browser.interact is fine, but browser.interact alone gives false, as does
// an action of another name. A missing manifest counts as an empty object and fails at
// applications.
bool browser_scope_compatible(const nlohmann::json& order) {
  nlohmann::json manifest = nlohmann::json::object();
  if (order.is_object() && order.contains("manifest")) manifest = order["manifest"];
  if (!manifest.is_object()) return false;
  auto apps = manifest.find("applications");
  if (apps == manifest.end() || *apps != nlohmann::json::array({std::string(kBrowserApplication)})) return false;
  auto origins = manifest.find("origins");
  if (origins == manifest.end() || !origins->is_array() || origins->empty()) return false;
  auto actions = manifest.find("actions");
  if (actions == manifest.end() || !actions->is_array()) return false;
  bool reads = false;
  for (const auto& a : *actions) {
    if (a == "browser.read") {
      reads = true;
    } else if (a != "browser.interact") {
      return false;
    }
  }
  return reads;
}

// The returned function holds a reference to app, which must outlive it, and its own copy of the
// identity.
RequestFn bound_request(bridge::BridgeApp& app, Identity identity) {
  return [&app, identity](std::string_view method, const std::string& path, const std::optional<nlohmann::json>& body) {
    bridge::BridgeSession& session = app.session();
    std::string bearer;
    {
      // One lock covers the identity test and the token, so a session change made under that lock
      // cannot fall between them. It is released before the exchange, so the network does not hold
      // it.
      std::lock_guard guard(session.lock);
      if (!same_identity(session, identity)) refuse("native_worker_account_changed");
      bearer = app.access_token();
    }
    auto reply = app.gateway().request_gateway(method, path, body, bearer);
    std::optional<nlohmann::json> parsed;
    if (reply && reply->body.size() <= kGatewayBodyCap) {
      auto p = vtr::json::parse(reply->body);
      if (p) parsed = std::move(*p);
    }
    if (!parsed) {
      std::string why = !reply ? reply.error().message : "status " + std::to_string(reply->status) + ", " +
                                                             std::to_string(reply->body.size()) + " bytes";
      vtr::log::get("desktop_runtime.work_orders")->warn("unconfirmed {} {}: {}", method, path, why);
      fail("native_worker_request_unconfirmed");
    }
    {
      std::lock_guard guard(session.lock);
      // The account may have changed during the exchange. Testing it first keeps a late 401 for
      // the old account from disconnecting the new one. The connected flag is left out, since a
      // disconnect alone does not change the identity.
      if (!same_identity(session, identity, false)) refuse("native_worker_account_changed");
      if (reply->status == 401) session.connected = false;
    }
    if (reply->status < 200 || reply->status > 299 || !parsed->is_object()) refuse("native_worker_upstream_rejected");
    return *parsed;
  };
}

WorkOrderGateway::WorkOrderGateway(std::string venture_id, std::string order_id, std::string device_id,
                                   RequestFn request)
    : venture_id_(std::move(venture_id)),
      order_id_(std::move(order_id)),
      device_id_(std::move(device_id)),
      request_(std::move(request)) {
  if (!valid_order_id(venture_id_) || !valid_order_id(order_id_) || !valid_order_id(device_id_) || !request_)
    invalid("native_order_identity_invalid");
  path_ = "/api/ventures/" + venture_id_ + "/device-work-orders/" + order_id_;
}

nlohmann::json WorkOrderGateway::send(std::string_view method, const std::string& sub,
                                      const std::optional<nlohmann::json>& body) {
  return request_(method, path_ + sub, body);
}

// Before claim() a well-formed review digest is enough; afterwards the order must still carry the
// digest recorded there, so a changed review is refused as a changed identity.
nlohmann::json WorkOrderGateway::read() {
  nlohmann::json order = send("GET", "");
  bool same = order.is_object() && is_exactly(order, "id", order_id_) && is_exactly(order, "venture_id", venture_id_) &&
              is_exactly(order, "device_id", device_id_) && order.contains("review_digest") &&
              lower_hex64(order["review_digest"]) && (!review_digest_ || order["review_digest"] == *review_digest_);
  if (!same) refuse("native_order_identity_changed");
  return order;
}

// Allows one claim POST per object. The two reads come first, so an order not yet approved or an
// execution not available leaves the attempt unspent, and claim() may be called again.
nlohmann::json WorkOrderGateway::claim() {
  if (claim_attempted_) refuse("native_claim_already_attempted");
  nlohmann::json order = read();
  if (!is_exactly(order, "state", "approved")) refuse("native_order_not_approved");
  nlohmann::json capabilities = send("GET", "/capabilities");
  if (!is_exactly(capabilities, "available", true)) refuse("native_execution_unavailable");
  review_digest_ = order["review_digest"].get<std::string>();
  // Counted before sending: a claim whose reply is lost may still have been taken.
  claim_attempted_ = true;
  nlohmann::json reply = send("POST", "/claim", nlohmann::json{{"review_digest", *review_digest_}});
  bool confirmed = is_exactly(reply, "state", "claimed") && is_exactly(reply, "review_digest", *review_digest_) &&
                   is_exactly(reply, "id", order_id_) && is_exactly(reply, "device_id", device_id_) &&
                   reply.contains("execution_id") && valid_execution_id(reply["execution_id"]);
  if (!confirmed) refuse("native_claim_unconfirmed");
  claimed_ = true;
  execution_id_ = reply["execution_id"].get<std::string>();
  return reply;
}

// Being claimed by this execution is not enough: the gateway must also confirm the authority.
// Nothing is cached, so a successful call costs two exchanges.
nlohmann::json WorkOrderGateway::current() {
  if (!claimed_) refuse("native_claim_required");
  nlohmann::json order = read();
  if (!is_exactly(order, "state", "claimed") || !is_exactly(order, "execution_id", *execution_id_))
    refuse("native_order_not_executing");
  nlohmann::json authority = send("GET", "/authority");
  if (!is_exactly(authority, "current", true)) refuse("native_order_authority_unconfirmed");
  return order;
}

// Confirms the order before asking and again after the answer, since it may lose its authority
// while the decision is made. The candidate must carry the digest of the observation sent, so an
// answer about another state is refused.
decision::Candidate WorkOrderGateway::decide(const std::string& invocation_id, const decision::Observation& observation) {
  current();
  nlohmann::json body{{"invocation_id", invocation_id}, {"observation", nlohmann::json(observation.to_json())}};
  nlohmann::json reply = send("POST", "/browser-decision", body);
  if (!is_exactly(reply, "authority", "proposal_only") || !reply.contains("candidate") || !reply["candidate"].is_object())
    refuse("native_decision_response_invalid");
  decision::Candidate candidate;
  try {
    candidate = decision::Candidate::from_json(reply["candidate"]);
  } catch (const WorkOrderError&) {
    // A malformed candidate is a bad reply from the gateway, so the invalid value thrown by
    // from_json() becomes a refusal.
    refuse("native_decision_response_invalid");
  }
  if (candidate.observation_digest != observation.digest()) refuse("native_decision_observation_changed");
  current();
  return candidate;
}

bool WorkOrderGateway::admit_effect(const std::string& invocation_id, const std::string& observation_digest,
                                    const std::string& effect_digest) {
  current();
  nlohmann::json reply = send("POST", "/effects/admit",
                              nlohmann::json{{"invocation_id", invocation_id},
                                             {"observation_digest", observation_digest},
                                             {"effect_digest", effect_digest}});
  // A reply without admitted_now set to true gives false, which is no leave to act; a failed
  // exchange throws instead.
  return is_exactly(reply, "admitted_now", true);
}

// Does not call current(), so an outcome can still be sent once the order is no longer current.
nlohmann::json WorkOrderGateway::effect_receipt(const std::string& invocation_id, const std::string& effect_digest,
                                                const std::string& outcome) {
  return send("POST", "/effects/receipt",
              nlohmann::json{{"invocation_id", invocation_id}, {"effect_digest", effect_digest}, {"outcome", outcome}});
}

// Needs a claim for the execution id but, like effect_receipt(), skips current(), so a stop can be
// sent after the authority has ended.
nlohmann::json WorkOrderGateway::stop_receipt(const std::string& evidence_digest, bool processes_stopped) {
  if (!claimed_ || !execution_id_) refuse("native_claim_required");
  return send("POST", "/stop-receipt",
              nlohmann::json{{"execution_id", *execution_id_},
                             {"evidence_digest", evidence_digest},
                             {"processes_stopped", processes_stopped}});
}

}  // namespace vtr::work_orders
