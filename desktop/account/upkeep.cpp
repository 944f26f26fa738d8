// Session upkeep and sign-out: refresh and re-verification before a session is lent, the
// reconnect at start-up, revocation, and the views that hand the session to relays, streams
// and the bridge.
#include "desktop/account/native_auth.hpp"

namespace vtr::account {
namespace {

using Json = nlohmann::json;

// A session is renewed once it has this much time or less left. With the clock at 1000, one that
// expires at 1030 is refreshed and one that expires at 1031 is still used.
constexpr std::uint64_t kRefreshMargin = 30;
// The limit is inclusive: a verification aged 59 still counts, one aged 60 is repeated.
constexpr std::uint64_t kVerifiedFor = 59;

Json device_body(const auth::Session& s) { return Json{{"device_id", s.device_id}, {"refresh_token", s.refresh_token}}; }

}  // namespace

// Succeeds only with a session that was verified recently or has just passed verify(). The checks
// for gateway, account and pending revocation come before the refresh, so a session refused by
// them never has its refresh token spent.
AuthResult NativeAuth::ensure(const std::optional<std::string>& expected_subject) {
  if (auto loaded = load(); !loaded) return loaded;
  if (!record_.session) return vtr::err(auth::Reply::error(401, "signed_out"));
  if (record_.session->gateway != gateway_) {
    state("account_mismatch", "Saved credentials belong to a different gateway.");
    return vtr::err(auth::Reply::error(401, "gateway_mismatch"));
  }
  // A recorded mismatch holds for callers that name no subject. A caller that does name one is
  // judged by the comparison that follows, so naming the saved subject gets past it.
  if (status_.state == "account_mismatch" && !expected_subject)
    return vtr::err(auth::Reply::error(401, "account_mismatch"));
  if (expected_subject && *expected_subject != record_.session->subject) {
    state("account_mismatch", "This Mac is connected to another account. Sign out before switching.");
    return vtr::err(auth::Reply::error(401, "account_mismatch"));
  }
  if (record_.session->revocation_pending) {
    // While a new sign-in is pending, the old session waits for it without changing its state.
    if (!record_.pending)
      state("revocation_pending", "Signed out on this Mac. Reconnect to finish revoking this device.");
    return vtr::err(auth::Reply::error(401, "revocation_pending"));
  }
  // A flag still set here belongs to a refresh whose outcome was never recorded. The token may
  // already be used up, so the call ends in reauth_required instead of sending it again.
  if (record_.session->refresh_in_flight) return vtr::err(disable("reauth_required", "refresh_outcome_unknown"));
  if (status_.state == "keychain_unavailable")
    if (auto saved = persist(); !saved) return saved;

  const std::uint64_t current = now();
  if (record_.session->expires_at > current + kRefreshMargin) {
    // A clock that was set back would make the unsigned subtraction wrap to a huge age. Verified
    // at 1000 and read at 990 counts as age 0.
    const std::uint64_t since = verified_at_ > current ? 0 : current - verified_at_;
    // Zero means that no verification stands, whatever the clock says.
    if (verified_at_ != 0 && since <= kVerifiedFor && status_.state == "connected") return {};
    return verify();
  }

  // The flag is saved before the request leaves: a refresh whose answer is lost is never sent
  // again with the same refresh token.
  record_.session->refresh_in_flight = true;
  if (auto saved = persist(); !saved) return saved;
  const auth::Session old = *record_.session;
  auto sent = send("POST", "/auth/device/refresh", std::nullopt, device_body(old));
  // The request went out but no answer came back, so the gateway may have replaced the token
  // already.
  if (!sent && sent.error().sent) return vtr::err(disable("reauth_required", "refresh_outcome_unknown"));
  // Nothing was sent, so the same token can be used later. The flag has to be cleared and saved,
  // or the next call would stop at the in-flight check.
  if (!sent) {
    record_.session->refresh_in_flight = false;
    if (auto saved = persist(); !saved) return saved;
    state("offline", "Could not reach Quorlin. Retry when connected.");
    return vtr::err(auth::Reply::error(0, "gateway_unreachable"));
  }
  if (sent->status < 200 || sent->status > 299) return vtr::err(disable("reauth_required", "refresh_rejected_or_uncertain"));
  auto renewed = parse_tokens(sent->data);
  if (!renewed) return vtr::err(disable("reauth_required", "invalid_refresh_response"));
  // A renewal may change the tokens but not the subject or the device. Tokens for another identity
  // are revoked and never stored.
  if (renewed->subject != old.subject || renewed->device_id != old.device_id) {
    revoke_best_effort(*renewed);
    return vtr::err(disable("account_mismatch", "refresh_identity_mismatch"));
  }
  record_.session = std::move(*renewed);
  record_.last_subject = record_.session->subject;
  // The new tokens are saved before verify() runs, so a failed verification does not cost the
  // renewed session.
  if (auto saved = persist(); !saved) return saved;
  // The earlier verification was made with the old access token and must not vouch for the new
  // one.
  verified_at_ = 0;
  return verify();
}

// Errors from the steps are dropped on purpose: the caller learns the outcome from the returned
// status.
auth::Status NativeAuth::reconnect(const std::optional<std::string>& expected_subject) {
  if (load()) {
    if (record_.session && record_.session->revocation_pending) {
      // An unfinished sign-out is retried, unless a new sign-in is under way: that one's
      // session replaces (and revokes) this one.
      if (!record_.pending) (void)sign_out();
    } else {
      (void)ensure(expected_subject);
    }
  }
  return status();
}

// The local half of signing out, with no request to the gateway. Once the mark is saved, ensure()
// refuses the session, also after a restart. A false result means that the record could not be
// loaded or saved, or belongs to another gateway.
bool NativeAuth::prepare_sign_out() {
  if (!load()) return false;
  if (record_.session && record_.session->gateway != gateway_) {
    state("account_mismatch", "Disconnect this saved device from its original gateway before switching environments.");
    return false;
  }
  record_.pending.reset();
  verified_at_ = 0;
  if (record_.session) record_.session->revocation_pending = true;
  state("revocation_pending");
  return persist().ok();
}

// The record is erased only after a 2xx answer to the revocation. Until then the session stays
// stored with its tokens, because a retry needs them for the request body. With no session there
// is nothing to revoke and the record is cleared at once.
auth::Status NativeAuth::sign_out() {
  if (!prepare_sign_out()) return status();
  if (record_.session) {
    auto sent = send("POST", "/auth/device/revoke", std::nullopt, device_body(*record_.session));
    if (!sent || sent->status < 200 || sent->status > 299) {
      state("revocation_pending", "Signed out on this Mac. Server revocation is not confirmed; retry when connected.");
      return status();
    }
  }
  record_ = {};
  if (persist()) state("signed_out");
  return status();
}

void NativeAuth::revoke_best_effort(const auth::Session& session) {
  (void)send("POST", "/auth/device/revoke", std::nullopt, device_body(session));
}

// Goes through ensure(), so asking for an identity can cause a refresh or a verification first,
// and can fail for the same reasons.
vtr::Result<RequestIdentity, auth::Reply> NativeAuth::request_identity() {
  if (auto ensured = ensure(std::nullopt); !ensured) return vtr::err(ensured.error());
  if (!record_.session) return vtr::err(auth::Reply::error(401, "signed_out"));
  const auth::Session& s = *record_.session;
  return RequestIdentity{s.gateway, s.access_token, s.subject, s.device_id, s.expires_at};
}

// The access token and expiry are not compared, so an identity taken before a refresh still
// matches afterwards, as long as gateway, subject and device are the same.
bool NativeAuth::matches_identity(const RequestIdentity& identity) const {
  if (status_.state != "connected" || !record_.session) return false;
  const auth::Session& s = *record_.session;
  return s.gateway == identity.gateway && s.subject == identity.subject && s.device_id == identity.device_id &&
         !s.revocation_pending;
}

// Reports the session as it stands, without ensure(): nothing is refreshed here, and expires_at
// may be close or past.
std::optional<nlohmann::ordered_json> NativeAuth::bridge_session() const {
  if (status_.state != "connected" || !record_.session) return std::nullopt;
  const auth::Session& s = *record_.session;
  nlohmann::ordered_json o;
  o["access_token"] = s.access_token;
  o["account_id"] = s.subject;
  o["device_id"] = s.device_id;
  o["expires_at"] = s.expires_at;
  return o;
}

}  // namespace vtr::account
