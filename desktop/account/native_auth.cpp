/*
 * Holds the account's record and derives from it the status to show and the login link for a
 * pending sign-in. persist brings the vault in line with the record and marks the keyring as busy
 * meanwhile. The subject and device id in status_ are copied from record_, so record_ must be
 * changed first and state called after. No lock is taken here, so callers must keep calls from
 * overlapping.
 */
#include "desktop/account/native_auth.hpp"

#include "common/codec/codec.hpp"
#include "common/crypto/crypto.hpp"
#include "common/url/url.hpp"
#include "desktop/account/vault.hpp"

namespace vtr::account {

std::uint64_t auth::now(const time::Clock& clock) {
  return static_cast<std::uint64_t>(time::unix_seconds(clock));
}

NativeAuth::NativeAuth(std::string gateway)
    : NativeAuth(gateway, std::make_unique<OsVault>(gateway), std::make_shared<NativeHttp>()) {}

NativeAuth::NativeAuth(std::string gateway, std::unique_ptr<keychain::Vault> vault, std::shared_ptr<Http> http,
                       const time::Clock* clock)
    : gateway_(std::move(gateway)),
      vault_(std::move(vault)),
      http_(std::move(http)),
      store_activity_(std::make_shared<StoreActivity>()),
      clock_(clock) {}

void NativeAuth::state(std::string_view name, std::optional<std::string> error) {
  status_.state = std::string(name);
  status_.error = std::move(error);
  // Without a session the last subject is still shown, but no device id.
  status_.subject = record_.session ? std::optional<std::string>(record_.session->subject) : record_.last_subject;
  status_.device_id = record_.session ? std::optional<std::string>(record_.session->device_id) : std::nullopt;
  if (status_.state != "connected") status_.bridge_connected = false;
}

auth::Status NativeAuth::status() const {
  auth::Status s = status_;
  // Built anew on each read, so the link disappears once it is too old, without a timer.
  s.login_url = s.state == "authorizing" ? login_url() : std::nullopt;
  return s;
}

std::optional<std::string> NativeAuth::login_url() const {
  if (!record_.pending) return std::nullopt;
  const auth::Pending& p = *record_.pending;
  // A wall clock before 1970 cannot be trusted for the age; the check is skipped then.
  auto wall = clock_->now();
  if (wall >= time::SystemTime{}) {
    std::uint64_t current = now();
    // A creation time ahead of the clock counts as age 0; with created 100 and current 90 the
    // unsigned subtraction would wrap to a huge age.
    std::uint64_t age = p.created > current ? 0 : current - p.created;
    if (age > kLoginUrlMaxAgeSeconds) return std::nullopt;
  }
  if (p.gateway != gateway_) return std::nullopt;
  // Only the verifier's hash goes into the link, as in PKCE; the verifier itself is not exposed.
  std::string challenge = codec::base64url_encode(crypto::sha256(p.verifier));
  auto parsed = url::parse(gateway_ + "/auth/device/approve");
  if (!parsed) return std::nullopt;
  url::Url u = std::move(*parsed);
  std::string added = url::form_serialize({{"code_challenge", challenge},
                                           {"state", p.state},
                                           {"device_name", "Quorlin for Mac"},
                                           {"platform", "macos"}});
  u.query = u.query && !u.query->empty() ? *u.query + "&" + added : added;
  return u.href();
}

vtr::Result<void, auth::Reply> NativeAuth::persist() {
  const bool persistent = vault_->is_persistent();
  const bool keep = !record_.empty();
  bool stored = false;
  {
    // Lives only for this block, so store_busy is false again before the result is handled. A
    // vault that is not persistent announces nothing.
    std::optional<StoreActivity::StoreCall> call;
    if (persistent) call.emplace(*store_activity_);
    if (keep) {
      auto text = write_record(record_);
      if (!text) return vtr::err(auth::Reply::error(503, "credential_store_failed"));
      stored = vault_->save(*text).ok();
    } else {
      stored = vault_->clear().ok();
    }
  }
  if (!stored) {
    state("keychain_unavailable", kKeychainUnavailableMessage);
    status_.persisted = false;
    return vtr::err(auth::Reply::error(503, "keychain_unavailable"));
  }
  // Clearing a persistent vault succeeds too but leaves nothing stored, hence the test of keep.
  status_.persisted = persistent && keep;
  return {};
}

auth::Reply NativeAuth::disable(std::string_view state_name, std::string_view code) {
  if (record_.session) {
    // Copied before the reset, so state can still name the subject afterwards.
    record_.last_subject = record_.session->subject;
    record_.session.reset();
  }
  verified_at_ = 0;
  // On failure the caller gets the 503 from persist instead of the 401, and state_name is not
  // applied.
  if (auto saved = persist(); !saved) return saved.error();
  state(state_name, std::string(code));
  return auth::Reply::error(401, code);
}

}  // namespace vtr::account
