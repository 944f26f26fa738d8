// Device sign-in: reading the saved account, browser sign-in with a verifier and a state, the
// deep-link callback and its code exchange, and confirming a session.
#include "common/crypto/crypto.hpp"
#include "common/url/url.hpp"
#include "desktop/account/native_auth.hpp"

namespace vtr::account {
namespace {

using Json = nlohmann::json;

// Counted in the units of now(). The limit is inclusive: a callback 300 after the start is still
// taken, one at 301 is refused.
constexpr std::uint64_t kCallbackMaxAge = 300;
constexpr std::uint64_t kCallbackFutureSkew = 5;

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// reading past its end.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Accepts a bare origin and nothing more: credentials, a query, a fragment or a path beyond "/"
// all refuse it. Plain http passes for the three loopback hosts alone, so tokens for any other
// host need https.
bool usable_origin(const std::string& origin) {
  auto u = url::parse(origin);
  if (!u || !u->username.empty() || !u->password.empty() || u->query || u->fragment) return false;
  if (!u->host || u->host->empty() || u->pathname() != "/") return false;
  if (u->scheme == "https") return true;
  return u->scheme == "http" && (*u->host == "[::1]" || *u->host == "127.0.0.1" || *u->host == "localhost");
}

// Length and alphabet check for values taken from the callback. Both bounds are inclusive, and the
// letters, digits, "-" and "_" allowed here need no escaping in a URL or in JSON.
bool callback_chars(std::string_view v, std::size_t min, std::size_t max) {
  if (v.size() < min || v.size() > max) return false;
  for (unsigned char c : v) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

struct CallbackParams {
  std::string code;
  std::string state;
};

// Matches the deep link exactly, with no port, credentials or fragment, and returns nothing on any
// deviation, so callback() has a single error for every malformed link.
std::optional<CallbackParams> read_callback(std::string_view text) {
  auto u = url::parse(text);
  if (!u || u->scheme != "quorlin" || !u->host || *u->host != "auth" || u->port || !u->username.empty() ||
      !u->password.empty() || u->fragment || u->has_opaque_path() || u->pathname() != "/callback" || !u->query)
    return std::nullopt;
  auto pairs = url::form_parse(*u->query);
  // Exactly two pairs, together with the "not yet set" tests in the loop, rule out extras and
  // repeats: code followed by code reaches the last branch, because the first value is already
  // held.
  if (pairs.size() != 2) return std::nullopt;
  std::optional<std::string> code, state;
  for (auto& [name, value] : pairs) {
    if (name == "code" && !code) code = value;
    else if (name == "state" && !state) state = value;
    else return std::nullopt;
  }
  if (!code || !state || !callback_chars(*code, 16, 256) || !callback_chars(*state, 32, 128)) return std::nullopt;
  return CallbackParams{*code, *state};
}

// Every byte is looked at whatever the first difference, so the time tells nothing.
bool same_state(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return crypto::constant_time_equal(a, b);
}

// Copies a string member whose byte length lies within min and max, both included. On a missing
// key, another type or a bad length it returns false and leaves out as it was.
bool string_within(const Json& obj, const char* key, std::size_t min, std::size_t max, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  const auto& v = it->get_ref<const std::string&>();
  if (v.size() < min || v.size() > max) return false;
  out = v;
  return true;
}

}  // namespace

// An error here means that no usable reply came back. A refusal by the gateway is still a success
// carrying its status, so callers test both the result and the status range.
vtr::Result<auth::Reply, NetworkError> NativeAuth::send(const std::string& method, const std::string& path,
                                                        const std::optional<std::string>& bearer,
                                                        const std::optional<nlohmann::json>& body) {
  return http_->send(gateway_, method, path, bearer, body, {});
}

// Reads the vault once and fills record_; after loaded_ is set, later calls return at once. A bad
// origin or a vault that cannot be read leaves loaded_ false, so the next call tries again.
AuthResult NativeAuth::load() {
  if (loaded_) return {};
  if (!usable_origin(gateway_)) {
    state("reauth_required", "invalid_gateway_origin");
    return vtr::err(auth::Reply::error(400, "invalid_gateway_origin"));
  }
  const bool persistent = vault_->is_persistent();
  vtr::Result<std::optional<std::string>, keychain::VaultError> read = std::optional<std::string>{};
  {
    // Held only around a persistent vault's load: the inner block ends the StoreCall before any
    // state change or persist() below.
    std::optional<StoreActivity::StoreCall> call;
    if (persistent) call.emplace(*store_activity_);
    read = vault_->load();
  }
  if (!read) {
    state("keychain_unavailable", "Unlock your Keychain to reconnect.");
    return vtr::err(auth::Reply::error(503, "keychain_unavailable"));
  }
  if (read->has_value()) {
    auto parsed = auth::read_record(**read);
    if (!parsed) {
      // A saved record that cannot be parsed is replaced by an empty one and written back, so the
      // user has to sign in again.
      record_ = {};
      loaded_ = true;
      if (auto saved = persist(); !saved) return saved;
      state("reauth_required", "invalid_saved_credentials");
      return vtr::err(auth::Reply::error(401, "invalid_saved_credentials"));
    }
    record_ = std::move(*parsed);
  }
  loaded_ = true;
  status_.persisted = persistent && !record_.empty();
  // The tokens were issued for one gateway. A session saved under another origin is reported and
  // not used, though the record itself stays in place.
  if (record_.session && record_.session->gateway != gateway_) {
    state("account_mismatch", "Saved credentials belong to a different gateway.");
    return vtr::err(auth::Reply::error(401, "gateway_mismatch"));
  }
  if (record_.pending) state("authorizing");
  return {};
}

// Begins a browser sign-in and returns the address to open. A second call before the callback
// replaces the pending entry, so a callback carrying the earlier state no longer matches.
vtr::Result<std::string, auth::Reply> NativeAuth::start(const std::optional<std::string>& expected_subject) {
  if (auto loaded = load(); !loaded) return vtr::err(loaded.error());
  // The caller's subject wins; otherwise the last known account is expected, and callback()
  // refuses a different one. With neither, any account may be approved.
  std::optional<std::string> expected = expected_subject ? expected_subject : record_.last_subject;
  if (expected && (expected->size() < 4 || expected->size() > 128 || !starts_with(*expected, "usr_")))
    return vtr::err(auth::Reply::error(400, "invalid_expected_subject"));
  // A session whose revocation was never confirmed does not block a new sign-in: it is
  // unusable, and it is revoked once the new session replaces it.
  if (record_.session && !record_.session->revocation_pending)
    return vtr::err(auth::Reply::error(409, "sign_out_before_connecting_another_account"));
  auth::Pending p;
  p.gateway = gateway_;
  // Two random ids joined for each value. The state comes back through read_callback, so it must
  // stay within 32 to 128 characters of that alphabet or each callback would be refused.
  p.verifier = crypto::uuid_v4_hex() + crypto::uuid_v4_hex();
  p.state = crypto::uuid_v4_hex() + crypto::uuid_v4_hex();
  p.created = now();
  p.expected_subject = expected;
  record_.pending = std::move(p);
  // Saved before the address is handed out, so that a callback arriving after a restart still
  // finds its verifier and state.
  if (auto saved = persist(); !saved) return vtr::err(saved.error());
  state("authorizing");
  auto url = login_url();
  if (!url) return vtr::err(auth::Reply::error(400, "invalid_gateway_origin"));
  return *url;
}

// Completes the sign-in that start() began: match the state, consume the pending entry, check its
// age, exchange the code, check the account, save the session and confirm it with verify().
AuthResult NativeAuth::callback(std::string_view url_text) {
  if (auto loaded = load(); !loaded) return loaded;
  auto params = read_callback(url_text);
  if (!params) return vtr::err(auth::Reply::error(400, "invalid_auth_callback"));
  if (!record_.pending) return vtr::err(auth::Reply::error(401, "no_pending_authorization"));
  // Both comparisons run before either is judged and share one error. A mismatch leaves the
  // pending entry in place, so a stray link does not cancel the sign-in under way.
  const bool gateway_ok = record_.pending->gateway == gateway_;
  const bool state_ok = same_state(params->state, record_.pending->state);
  if (!gateway_ok || !state_ok) return vtr::err(auth::Reply::error(401, "callback_state_mismatch"));

  // Out before anything else: whatever follows, this authorization is never used twice.
  auth::Pending pending = std::move(*record_.pending);
  record_.pending.reset();
  if (auto saved = persist(); !saved) return saved;

  const std::uint64_t current = now();
  // The subtraction is unsigned, so a start time ahead of the clock counts as age 0 instead of
  // wrapping. With current at 1000, a created of 1005 passes on the skew allowance and 1006 is
  // refused.
  const std::uint64_t age = pending.created > current ? 0 : current - pending.created;
  if (age > kCallbackMaxAge || pending.created > current + kCallbackFutureSkew) {
    state("reauth_required", "Authorization expired. Connect again.");
    return vtr::err(auth::Reply::error(401, "authorization_expired"));
  }
  state("connecting");
  auto sent = send("POST", "/auth/device/token", std::nullopt,
                   Json{{"code", params->code}, {"code_verifier", pending.verifier}});
  // The code may have been spent even though no answer arrived, and the verifier is already
  // dropped, so the only way on is a new sign-in.
  if (!sent) {
    state("reauth_required", "Authorization response was not received. Connect again.");
    return vtr::err(auth::Reply::error(0, "authorization_outcome_unknown"));
  }
  if (sent->status < 200 || sent->status > 299) {
    state("reauth_required", "Authorization was rejected. Connect again.");
    return vtr::err(auth::Reply::error(401, "authorization_rejected"));
  }
  auto session = parse_tokens(sent->data);
  if (!session) {
    state("reauth_required", "Invalid authorization response.");
    return vtr::err(auth::Reply::error(502, "invalid_device_token_response"));
  }
  // The new tokens belong to the wrong account: they are revoked and never stored. Keeping the
  // expected subject makes the next start() ask for the intended account again.
  if (pending.expected_subject && session->subject != *pending.expected_subject) {
    revoke_best_effort(*session);
    record_.last_subject = pending.expected_subject;
    if (auto saved = persist(); !saved) return saved;
    state("account_mismatch",
          "The browser approved a different account. Sign in to the intended account and reconnect.");
    return vtr::err(auth::Reply::error(401, "account_mismatch"));
  }
  std::optional<auth::Session> replaced = std::move(record_.session);
  record_.session = std::move(*session);
  record_.last_subject = record_.session->subject;
  // Zero until verify() succeeds, so the confirmation time of an earlier session is not carried
  // over to this one.
  verified_at_ = 0;
  if (auto saved = persist(); !saved) return saved;
  // The device of an unfinished sign-out is let go only now that it is no longer saved.
  if (replaced && replaced->revocation_pending) revoke_best_effort(*replaced);
  return verify();
}

// Builds a session only if every field passes; one bad field rejects the whole answer. The gateway
// is taken from gateway_ and not from the response.
std::optional<auth::Session> NativeAuth::parse_tokens(const nlohmann::json& data) const {
  if (!data.is_object()) return std::nullopt;
  auth::Session s;
  if (!string_within(data, "access_token", 1, 16384, s.access_token)) return std::nullopt;
  if (!string_within(data, "refresh_token", 1, 16384, s.refresh_token)) return std::nullopt;
  auto exp = data.find("expires_in");
  // Only an integer written as one: 60.0 and 6e1 read as floating point and are refused.
  if (exp == data.end() || !exp->is_number_integer()) return std::nullopt;
  std::int64_t expires_in = 0;
  if (exp->is_number_unsigned()) {
    // Compared while still unsigned, so a huge value cannot turn negative in the cast. Negative
    // numbers take the other branch and fail the lower bound.
    auto v = exp->get<std::uint64_t>();
    if (v > 3600) return std::nullopt;
    expires_in = static_cast<std::int64_t>(v);
  } else {
    expires_in = exp->get<std::int64_t>();
  }
  if (expires_in < 1 || expires_in > 3600) return std::nullopt;
  if (!string_within(data, "device_id", 1, 128, s.device_id)) return std::nullopt;
  if (!string_within(data, "subject", 4, 128, s.subject) || !starts_with(s.subject, "usr_")) return std::nullopt;
  s.gateway = gateway_;
  s.expires_at = now() + static_cast<std::uint64_t>(expires_in);
  return s;
}

// Asks the gateway whether the access token still stands for the saved subject. Only a definite
// answer disables the session: 401, 403 or a success that fails to confirm it. No reply, or a
// status such as 500, means offline and keeps the account.
AuthResult NativeAuth::verify() {
  if (!record_.session) return vtr::err(auth::Reply::error(401, "signed_out"));
  auto sent = send("GET", "/auth/session", record_.session->access_token, std::nullopt);
  if (!sent) {
    state("offline", "Could not reach Quorlin. Your saved account is retained.");
    return vtr::err(auth::Reply::error(0, "gateway_unreachable"));
  }
  if (sent->status == 401 || sent->status == 403) return vtr::err(disable("reauth_required", "device_revoked_or_expired"));
  if (sent->status < 200 || sent->status > 299) {
    state("offline", "Quorlin could not verify the saved session.");
    return vtr::err(auth::Reply::error(sent->status, "session_verification_failed"));
  }
  const Json& d = sent->data;
  // The contains tests must come first, since indexing a const object with an absent key is
  // undefined. The comparison with true also refuses a 1 or the text "true".
  bool confirmed = d.is_object() && d.contains("authenticated") && d["authenticated"] == true &&
                   d.contains("subject") && d["subject"].is_string() &&
                   d["subject"].get_ref<const std::string&>() == record_.session->subject;
  if (!confirmed) return vtr::err(disable("account_mismatch", "session_identity_mismatch"));
  verified_at_ = now();
  state("connected");
  return {};
}

}  // namespace vtr::account
