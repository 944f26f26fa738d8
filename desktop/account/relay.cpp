/*
 * Holds the account's part of a relayed JSON call, before and after the send. prepare_api checks
 * the request and captures the session in a PreparedApi; complete_api later compares that capture
 * with the account as it then is, and updates the status from the outcome.
 */
#include "desktop/account/relay.hpp"

#include "common/json/json.hpp"

namespace vtr::account {

vtr::Result<PreparedApi, auth::Reply> NativeAuth::prepare_api(const std::string& method, const std::string& path,
                                                              std::optional<nlohmann::json> body, HeaderMap headers) {
  if (!allowed_request(method, path, headers)) return vtr::err(auth::Reply::error(400, kRequestDenied));
  // Size is measured on the compact text; a body that cannot be written as text gets the same 413.
  if (body) {
    auto text = json::try_dump(*body, json::compact());
    if (!text || text->size() > kMaxRequestBodyBytes) return vtr::err(auth::Reply::error(413, "request_too_large"));
  }
  auto identity = request_identity();
  if (!identity) return vtr::err(identity.error());
  return PreparedApi{std::move(*identity), method, path, std::move(body), http_, std::move(headers)};
}

auth::Reply NativeAuth::complete_api(const PreparedApi& prepared, vtr::Result<auth::Reply, NetworkError> outcome) {
  // Checked before the outcome is looked at, so neither a failure nor a 401 meant for an earlier
  // account can alter the present one.
  if (!matches_identity(prepared.identity)) return auth::Reply::error(401, "account_changed_during_request");
  if (!outcome) {
    state("offline", kOutcomeUnconfirmedMessage);
    return auth::Reply::error(0, "request_outcome_unknown");
  }
  auth::Reply reply = std::move(*outcome);
  if (reply.status == 401) {
    // If the token was refreshed during the send, the 401 concerns the old one: the caller still
    // sees it, but the session stays.
    if (record_.session && record_.session->access_token == prepared.identity.access_token)
      return disable("reauth_required", "device_revoked_or_expired");
    return auth::Reply::error(401, "device_revoked_or_expired");
  }
  if (prepared.path == "/auth/session" && reply.status >= 200 && reply.status <= 299) {
    const auto& d = reply.data;
    // Presence and type come before each read, because indexing a const object by a missing key is
    // undefined and get throws on a wrong type.
    bool confirmed = d.is_object() && d.contains("authenticated") && d["authenticated"].is_boolean() &&
                     d["authenticated"].get<bool>() && d.contains("subject") && d["subject"].is_string() &&
                     d["subject"].get<std::string>() == prepared.identity.subject;
    if (!confirmed) return disable("account_mismatch", "session_identity_mismatch");
    reply.data.erase("csrf");
    set_verified_at(now());
    state("connected");
  }
  return reply;
}

}  // namespace vtr::account
