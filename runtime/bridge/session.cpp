/*
 * Holds the bridge's gateway login in memory and renders it for printing. A device token reply
 * enters through accept_tokens, which checks it in full before writing a field, so a malformed
 * reply leaves the session as it was. After that scope() hands out the gateway and account, and
 * clear() drops the login. These methods take one shared lock, which the calling thread may
 * already hold.
 */
#include "runtime/bridge/session.hpp"

#include <chrono>

#include "runtime/core/json_forms.hpp"
#include "runtime/bridge/http_app.hpp"

namespace vtr::bridge {

double system_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

BridgeSession::BridgeSession(std::string gateway_origin, Clock clock)
    : gateway(std::move(gateway_origin)), clock_(std::move(clock)) {}

Scope BridgeSession::scope() const {
  std::lock_guard guard(lock);
  if (!account_id) throw route_error(401, "verified_account_required");
  return Scope{gateway, *account_id};
}

void BridgeSession::clear() {
  std::lock_guard guard(lock);
  account_id.reset();
  device_id.reset();
  access_token.reset();
  refresh_token.reset();
  verifier.reset();
  expires_at = 0;
  verifier_created = 0;
  connected = false;
  last_error.reset();
}

namespace {

bool nonempty_text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

void BridgeSession::accept_tokens(const nlohmann::json& reply, bool same_account) {
  std::lock_guard guard(lock);
  bool valid = reply.is_object() && nonempty_text(reply, "access_token") && nonempty_text(reply, "device_id");
  if (valid) {
    auto subject = reply.find("subject");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "usr_7" passes, "my_usr_7" does not.
    valid = subject != reply.end() && subject->is_string() &&
            subject->get_ref<const std::string&>().rfind("usr_", 0) == 0;
  }
  double expires_in = 0;
  if (valid) {
    auto e = reply.find("expires_in");
    valid = e != reply.end() && e->is_number();
    if (valid) expires_in = e->get<double>();
    valid = valid && expires_in > 0 && expires_in <= 86400;
  }
  if (!valid) throw route_error(502, "invalid_device_token_response");
  std::string subject = reply["subject"].get<std::string>();
  std::string device = reply["device_id"].get<std::string>();
  // An absent account or device compares unequal to text, so `same_account` on a cleared session
  // is refused too. clear() takes the lock again, which only a re-entrant mutex allows.
  if (same_account && (account_id != subject || device_id != device)) {
    clear();
    throw route_error(401, "device_identity_changed");
  }
  account_id = subject;
  device_id = device;
  access_token = reply["access_token"].get<std::string>();
  auto refresh = reply.find("refresh_token");
  if (refresh != reply.end() && refresh->is_string()) {
    refresh_token = refresh->get<std::string>();
  } else {
    // A former refresh token must not outlive the access token it came with.
    refresh_token.reset();
  }
  expires_at = now() + expires_in;
  connected = true;
  last_error.reset();
  verifier.reset();
}

std::string BridgeSession::describe() const {
  std::lock_guard guard(lock);
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
  // Tokens and verifier are left out on purpose of printing; a new secret field must stay out too.
  nlohmann::ordered_json shown = nlohmann::ordered_json::object();
  shown["gateway"] = gateway;
  shown["account_id"] = opt(account_id);
  shown["device_id"] = opt(device_id);
  shown["verifier_created"] = verifier_created;
  shown["expires_at"] = expires_at;
  shown["connected"] = connected.load();
  shown["last_error"] = opt(last_error);
  return "BridgeSession" + core::json_forms::spaced_line(shown);
}

}  // namespace vtr::bridge
