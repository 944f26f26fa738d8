/*
 * Turns a user's identity, path and method into a signed text token and checks such a token on the
 * other side. Signing writes the payload as canonical JSON and joins that text and its
 * HMAC-SHA256, both base64url, with a dot. Verifying takes the secret, shape, MAC, JSON fields,
 * canonical form, expiry, path and method in that order, and last burns the nonce in a store that
 * outlives the call. Both sides share canonical_payload_json and the normalizers, so a change
 * there alters signing and verifying together.
 */
#include "runtime/core/assertions.hpp"

#include <cmath>
#include <stdexcept>

#include "common/codec/codec.hpp"
#include "common/crypto/crypto.hpp"
#include "common/json/json.hpp"
#include "common/text/text.hpp"
#include "runtime/core/canonical.hpp"

namespace vtr::core {
namespace {

AssertionFailure fail(AssertionReason r, std::string message) { return AssertionFailure{r, std::move(message)}; }

std::int64_t now_seconds(const std::optional<DateTime>& now) { return (now ? *now : utcnow()).unix_seconds(); }

// Python's str() of a JSON value read as text: strings as they are, others as their JSON text.
std::string as_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return vtr::json::dump(v);
}

bool truthy(const nlohmann::json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// int() of a JSON value: integers, fractions truncated, booleans, and decimal texts convert.
std::optional<std::int64_t> as_integer(const nlohmann::json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    // Checked while still unsigned: 9223372036854775808 would come out of the signed conversion
    // below as a negative number, so it does not convert at all.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Casting a NaN, an infinity or a double beyond the int64 range is undefined; 9.2e18 lies just
    // under the limit of about 9.223e18.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    std::string_view s = vtr::text::trim_ascii(v.get_ref<const std::string&>());
    if (s.empty()) return std::nullopt;
    std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (i == s.size() || s.size() > 19 + i) return std::nullopt;
    std::int64_t n = 0;
    for (std::size_t k = i; k < s.size(); ++k) {
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
      n = n * 10 + (s[k] - '0');
    }
    return s[0] == '-' ? -n : n;
  }
  return std::nullopt;
}

}  // namespace

std::string_view reason_code(AssertionReason r) {
  switch (r) {
    case AssertionReason::bad_format: return "bad_format";
    case AssertionReason::bad_signature: return "bad_signature";
    case AssertionReason::expired: return "expired";
    case AssertionReason::path_mismatch: return "path_mismatch";
    case AssertionReason::method_mismatch: return "method_mismatch";
    case AssertionReason::replayed: return "replayed";
    case AssertionReason::weak_secret: return "weak_secret";
  }
  return "bad_format";
}

std::string canonical_payload_json(const AssertionPayload& p) {
  // Both sides build the text here, so verify_assertion can compare it byte for byte with what was
  // signed. device_id is written only when present: a token without one has no such key, not a
  // null.
  nlohmann::json obj = {{"sub", p.sub},       {"email", p.email}, {"role", p.role}, {"path", p.path},
                        {"method", p.method}, {"nonce", p.nonce}, {"iat", p.iat},   {"exp", p.exp}};
  if (p.device_id) obj["device_id"] = *p.device_id;
  return canonical::canonical_json(obj);
}

// An empty path and "/" count as one, and "jobs" and " /jobs " both give "/jobs". Nothing else is
// folded: case and a trailing slash still count.
std::string normalize_path(std::string_view path) {
  std::string p(vtr::text::trim_unicode(path));
  if (p.empty()) return "/";
  if (p.front() != '/') p.insert(p.begin(), '/');
  return p;
}

std::string normalize_method(std::string_view method) { return vtr::text::ascii_upper(vtr::text::trim_unicode(method)); }

bool is_device_identity(std::string_view v) {
  constexpr std::string_view prefix = "dev_";
  if (v.size() <= prefix.size() || v.size() > prefix.size() + 120 || v.substr(0, prefix.size()) != prefix) return false;
  for (char c : v.substr(prefix.size())) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<AssertionFailure> check_secret(std::string_view secret) {
  if (secret.empty()) return fail(AssertionReason::weak_secret, "assertion secret is missing");
  // Counts bytes, so 31 fail and 32 pass. The message spells the number out and has to change
  // along with MIN_SECRET_BYTES.
  if (secret.size() < MIN_SECRET_BYTES)
    return fail(AssertionReason::weak_secret, "assertion secret must be at least 32 bytes");
  return std::nullopt;
}

// ---- Nonce store -----------------------------------------------------------------------------

LruNonceStore::LruNonceStore(std::size_t capacity) : capacity_(capacity) {
  if (capacity < 1) throw std::invalid_argument("capacity must be >= 1");
}

void LruNonceStore::drop_expired(std::int64_t now) {
  // by_expiry_ is sorted by exp, so the loop stops at the first live nonce. The test matches
  // verify_assertion: a token with exp 100 is refused from 100 on, and its nonce may be dropped
  // from 100 on, not before.
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) {
    expiry_.erase(by_expiry_.begin()->second);
    by_expiry_.erase(by_expiry_.begin());
  }
}

BurnOutcome LruNonceStore::burn(std::string_view nonce, std::int64_t exp, std::int64_t now) {
  std::lock_guard lock(mu_);
  // Expired nonces go first to free room before the capacity test. The lookup precedes that test
  // too, so a repeated nonce is reported as seen even by a full store.
  drop_expired(now);
  if (expiry_.find(nonce) != expiry_.end()) return BurnOutcome::seen;
  if (expiry_.size() >= capacity_) return BurnOutcome::full;
  // Both indexes must hold the same nonces: one entered in expiry_ alone would never be dropped
  // and would take up room until clear.
  expiry_.emplace(std::string(nonce), exp);
  by_expiry_.emplace(exp, std::string(nonce));
  return BurnOutcome::fresh;
}

std::size_t LruNonceStore::size() const {
  std::lock_guard lock(mu_);
  return expiry_.size();
}

void LruNonceStore::clear() {
  std::lock_guard lock(mu_);
  expiry_.clear();
  by_expiry_.clear();
}

LruNonceStore& default_nonce_store() {
  static LruNonceStore store;
  return store;
}

void reset_nonce_store() { default_nonce_store().clear(); }

// ---- Sign and verify -------------------------------------------------------------------------

vtr::Result<std::string, AssertionFailure> sign_assertion(std::string_view secret, const SignRequest& req) {
  if (auto weak = check_secret(secret)) return vtr::err(*weak);
  std::int64_t t = now_seconds(req.now);
  AssertionPayload p;
  p.sub = req.sub;
  p.email = req.email;
  p.role = req.role;
  p.path = normalize_path(req.path);
  p.method = normalize_method(req.method);
  if (req.nonce) {
    p.nonce = *req.nonce;
  } else {
    auto bytes = vtr::crypto::random_bytes(16);
    if (!bytes) throw vtr::crypto::RandomError("cannot make an assertion nonce: " + bytes.error());
    p.nonce = vtr::codec::base64url_encode(*bytes);
  }
  p.iat = t;
  // With t at 1000 and the default 60 seconds exp is 1060: verification passes at 1059 and fails
  // at 1060.
  p.exp = t + req.ttl_seconds;
  if (req.device_id) {
    if (!is_device_identity(*req.device_id)) return vtr::err(fail(AssertionReason::bad_format, "invalid device identity"));
    p.device_id = *req.device_id;
  }
  std::string body = canonical_payload_json(p);
  return vtr::codec::base64url_encode(body) + "." +
         vtr::codec::base64url_encode(vtr::crypto::hmac_sha256(secret, body));
}

vtr::Result<AssertionPayload, AssertionFailure> verify_assertion(std::string_view secret, std::string_view token,
                                                                 const VerifyRequest& req) {
  using R = AssertionReason;
  if (auto weak = check_secret(secret)) return vtr::err(*weak);

  std::size_t dot = token.find('.');
  // Exactly one dot with something on both sides: "a.b" goes on, while "a", ".b", "a." and "a.b.c"
  // are refused.
  if (token.empty() || dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos ||
      dot == 0 || dot + 1 == token.size())
    return vtr::err(fail(R::bad_format, "assertion must be payload.mac"));
  auto body = vtr::codec::base64url_decode_strict(token.substr(0, dot));
  auto mac = vtr::codec::base64url_decode_strict(token.substr(dot + 1));
  if (!body || !mac) return vtr::err(fail(R::bad_format, "assertion is not valid base64url"));

  // The MAC is checked before the JSON is parsed, so a body signed with another secret does not
  // reach the parser. It covers the decoded JSON text, not the base64url form.
  if (!vtr::crypto::constant_time_equal(vtr::crypto::hmac_sha256(secret, *body), *mac))
    return vtr::err(fail(R::bad_signature, "assertion signature mismatch"));

  auto parsed = vtr::json::parse(*body);
  if (!parsed) return vtr::err(fail(R::bad_format, "assertion payload is not JSON"));
  const nlohmann::json& obj = *parsed;
  if (!obj.is_object()) return vtr::err(fail(R::bad_format, "assertion payload must be an object"));

  auto missing = [] { return vtr::err(fail(R::bad_format, "assertion payload is missing required fields")); };
  AssertionPayload p;
  // Conversion is lenient here, and the canonical comparison below makes up for it: a null sub
  // reads as None and is written back as a quoted text, and an exp of "60" is written back without
  // quotes, so neither equals the body any more.
  for (auto [key, out] : {std::pair{"sub", &p.sub}, {"role", &p.role}, {"path", &p.path}, {"method", &p.method},
                          {"nonce", &p.nonce}}) {
    auto it = obj.find(key);
    if (it == obj.end()) return missing();
    *out = as_text(*it);
  }
  if (auto it = obj.find("email"); it != obj.end() && truthy(*it)) p.email = as_text(*it);
  for (auto [key, out] : {std::pair{"iat", &p.iat}, {"exp", &p.exp}}) {
    auto it = obj.find(key);
    if (it == obj.end()) return missing();
    auto n = as_integer(*it);
    if (!n) return missing();
    *out = *n;
  }
  if (auto it = obj.find("device_id"); it != obj.end()) {
    if (!it->is_string() || !is_device_identity(it->get_ref<const std::string&>()))
      return vtr::err(fail(R::bad_format, "invalid device identity"));
    p.device_id = it->get<std::string>();
  }
  // Only the one way of writing these values carries a valid MAC in our format; any other
  // (extra members, other types, blanks) is refused even with a matching MAC.
  if (!vtr::crypto::constant_time_equal(canonical_payload_json(p), *body))
    return vtr::err(fail(R::bad_format, "assertion payload is not canonical JSON"));

  // One clock reading serves both the expiry test and the burn. With a later second reading, the
  // nonce of an earlier use could be dropped as expired after the token had passed as live, and
  // the replay would be accepted.
  std::int64_t t = now_seconds(req.now);
  if (t >= p.exp) return vtr::err(fail(R::expired, "assertion has expired"));
  if (normalize_path(p.path) != normalize_path(req.path))
    return vtr::err(fail(R::path_mismatch, "assertion path does not match the request"));
  if (normalize_method(p.method) != normalize_method(req.method))
    return vtr::err(fail(R::method_mismatch, "assertion method does not match the request"));

  NonceStore& store = req.nonce_store ? *req.nonce_store : default_nonce_store();
  // Burning comes last because it uses the token up: one presented with the wrong path or method
  // can still be used for the right request.
  switch (store.burn(p.nonce, p.exp, t)) {
    case BurnOutcome::fresh: break;
    case BurnOutcome::seen: return vtr::err(fail(R::replayed, "assertion nonce has already been used"));
    // A full store answers with the same reason as a replay, so only the message tells the two
    // apart.
    case BurnOutcome::full: return vtr::err(fail(R::replayed, "assertion nonce store is full"));
  }
  return p;
}

}  // namespace vtr::core
