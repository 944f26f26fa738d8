// Caller assertions through the driver program, checked against an independent Python signer.
#include <gtest/gtest.h>

#include "common/codec/codec.hpp"
#include "common/crypto/crypto.hpp"
#include "runtime/core/assertions.hpp"
#include "tests/runtime/coding_agents/driver_harness.hpp"

namespace {

using vtr::test::AgentsDriver;
using vtr::test::Json;

// Exactly 32 bytes, the shortest secret that signing and verifying accept.
const std::string kSecret(32, 'k');
// A fixed signing time keeps tokens repeatable. Tokens signed at it expire at 1700000060, 60
// seconds later.
constexpr std::int64_t kT = 1700000000;

// Gives a complete command; tests then overwrite or add single members, such as sub, secret or
// device_id.
Json sign_cmd(std::string path, std::string method, std::string nonce, std::int64_t now = kT) {
  return Json{{"op", "sign"}, {"secret", kSecret}, {"sub", "u1"}, {"email", "ana@example.invalid"}, {"role", "owner"},
              {"path", path}, {"method", method}, {"nonce", nonce}, {"now", now}};
}

Json verify_cmd(const std::string& token, std::string path, std::string method, std::int64_t now = kT,
                const std::string& secret = kSecret) {
  return Json{{"op", "verify"}, {"secret", secret}, {"token", token}, {"path", path}, {"method", method}, {"now", now}};
}

// A token whose payload is `body` as given, with a valid MAC: what only a holder of the secret makes.
std::string forged(const std::string& body) {
  // The MAC is taken over the raw body, before it is encoded. The signature therefore holds, and
  // verification goes on to the checks of the payload itself, which a merely altered token would
  // not reach.
  return vtr::codec::base64url_encode(body) + "." + vtr::codec::base64url_encode(vtr::crypto::hmac_sha256(kSecret, body));
}

// All requests go to the script as one JSON argument, and callers rely on the answers coming back
// in the same order. It returns a value, so it cannot use ASSERT; it throws instead, which gtest
// reports as a failure of the test.
Json python(const Json& requests) {
  vtr::process::Command py("/usr/bin/python3",
                           {VTR_SOURCE_DIR "/tests/runtime/core/assertion_reference.py", requests.dump()});
  py.set_stdin(vtr::process::Stdio::null);
  auto out = vtr::process::run_capture(py, std::chrono::seconds(60));
  if (!out || !out->status.success()) throw std::runtime_error("python reference failed: " + (out ? out->err : out.error()));
  return Json::parse(out->out);
}

TEST(Assertions, KnownAnswerToken) {
  AgentsDriver d;
  // Secret, time and nonce are all fixed, so the token can be compared as a whole. A change in
  // member order, spacing or encoding shows up here.
  Json c = sign_cmd("/api/x", "GET", "n1");
  c["device_id"] = "dev_Mac-1";
  EXPECT_EQ(d.call(c)["token"],
            "eyJkZXZpY2VfaWQiOiJkZXZfTWFjLTEiLCJlbWFpbCI6ImFuYUBleGFtcGxlLmludmFsaWQiLCJleHAiOjE3MDAwMDAwNjAsImlhdCI6MTcwMD"
            "AwMDAwMCwibWV0aG9kIjoiR0VUIiwibm9uY2UiOiJuMSIsInBhdGgiOiIvYXBpL3giLCJyb2xlIjoib3duZXIiLCJzdWIiOiJ1MSJ9."
            "Q_vlGwj01bXiXD8ckzoF61mbyH5HNUxc8iItJelbs5Q");
  // Without a nonce a fresh 22-character one is made.
  Json fresh = d.call(Json{{"op", "sign"}, {"secret", kSecret}, {"sub", "u"}, {"role", "r"}, {"path", "/"}, {"method", "GET"}});
  // That sign command carried no time, so the token is checked at the present second instead of
  // `kT`.
  Json p = d.call(verify_cmd(fresh["token"], "/", "GET", vtr::time::unix_seconds()))["payload"];
  EXPECT_EQ(p["nonce"].get<std::string>().size(), 22u);
}

// Works in both directions: Python verifies the driver's tokens, and the driver verifies Python's.
// The names and paths beyond ASCII make sure that both sides write such text as the same bytes.
TEST(Assertions, SameTokensAsAnIndependentSigner) {
  AgentsDriver d;
  struct Case {
    const char* sub;
    const char* email;
    const char* path;
  } cases[] = {{"u1", "", "/api/x"}, {"usér ü", "zoë@exämple.invalid", "/api/ä?q=1"}, {"ключ", "名前@example.invalid", "/\xF0\x9F\x98\x80"}};
  // Each case adds two requests, first a verify and then a sign, so case i finds its answers at 2
  // * i and 2 * i + 1; for the second case these are 2 and 3.
  Json to_python = Json::array();
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    // The method goes in as lower-case post, and the payload that Python reads back must say POST:
    // the signer folds it.
    Json s = sign_cmd(c.path, "post", std::string("n-") + c.sub);
    s["sub"] = c.sub;
    s["email"] = c.email;
    std::string token = d.call(s)["token"];
    ours.push_back(token);
    to_python.push_back(Json{{"op", "verify"}, {"secret", kSecret}, {"token", token}});
    // The script signs the payload as given, so iat, exp and the upper-case method are spelled out
    // here, while the driver's sign command fills them in. The nonce differs from case to case
    // because one driver process verifies all of these tokens.
    Json payload = {{"sub", c.sub}, {"email", c.email}, {"role", "owner"}, {"path", c.path}, {"method", "POST"},
                    {"nonce", std::string("py-") + c.sub}, {"iat", kT}, {"exp", kT + 60}};
    to_python.push_back(Json{{"op", "sign"}, {"secret", kSecret}, {"payload", payload}});
  }
  // One Python run answers the requests of all cases.
  Json answers = python(to_python);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].sub);
    const Json& checked = answers[2 * i];
    ASSERT_TRUE(checked.contains("payload")) << checked.dump();
    EXPECT_EQ(checked["payload"]["sub"], cases[i].sub);
    EXPECT_EQ(checked["payload"]["method"], "POST");
    Json v = d.call(verify_cmd(answers[2 * i + 1]["token"], cases[i].path, "POST"));
    ASSERT_TRUE(v.contains("payload")) << v.dump();
    EXPECT_EQ(v["payload"]["sub"], cases[i].sub);
    EXPECT_EQ(v["payload"]["email"], cases[i].email);
  }
}

// The rows run in order against one nonce store, so their order is part of the test: the second
// use must follow the first, and the row where the nonce survives must follow the mismatches.
TEST(Assertions, VerifyTable) {
  AgentsDriver d;  // one process: one nonce store for every verification below
  // The lambda returns a value, so it uses EXPECT, and a failed signing yields an empty token.
  auto token = [&](std::string path, std::string method, std::string nonce) {
    Json a = d.call(sign_cmd(path, method, nonce));
    EXPECT_TRUE(a.contains("token")) << a.dump();
    return a.value("token", std::string());
  };
  // Each token has a nonce of its own, so that a row that verifies does not turn a later row into
  // a replay. `t59` and `t60` differ in nothing else: exp is 1700000060, so 1700000059 still
  // passes and 1700000060 itself is already expired.
  std::string t59 = token("/api/x", "GET", "a"), t60 = token("/api/x", "GET", "b");
  // `moved` is refused twice, for its path and for its method, and then verifies. A nonce is thus
  // spent only when the other checks have passed; otherwise a misdirected request would use up a
  // good token. It is signed with lower-case get and accepted for GET.
  std::string replay = token("/api/x", "GET", "c"), moved = token("api/x", "get", "d"), slash = token("/api/x", "GET", "e");
  // The rows that use `good` are all refused, for the secret, the signature or the format, so its
  // nonce is never spent and one token serves them all.
  std::string good = token("/api/x", "GET", "f");
  struct Case {
    const char* name;
    std::string token;
    std::string path, method;
    std::int64_t now;
    const char* code;  // nullptr: verifies
    const char* message;
    // Rows that leave out the last value get `kSecret`; only the rows about the secret itself give
    // another.
    std::string secret = kSecret;
  } cases[] = {
      {"t+59", t59, "/api/x", "GET", kT + 59, nullptr, nullptr},
      {"t+60", t60, "/api/x", "GET", kT + 60, "expired", "assertion has expired"},
      {"first use", replay, "/api/x", "GET", kT, nullptr, nullptr},
      {"second use", replay, "/api/x", "GET", kT, "replayed", "assertion nonce has already been used"},
      {"path mismatch", moved, "/api/y", "GET", kT, "path_mismatch", "assertion path does not match the request"},
      {"method mismatch", moved, "api/x", "POST", kT, "method_mismatch", "assertion method does not match the request"},
      {"the nonce survives refusals", moved, "api/x", "GET", kT, nullptr, nullptr},
      {"trailing slash", slash, "/api/x/", "GET", kT, "path_mismatch", "assertion path does not match the request"},
      {"other secret", good, "/api/x", "GET", kT, "bad_signature", "assertion signature mismatch", std::string(32, 'z')},
      {"31-byte secret", good, "/api/x", "GET", kT, "weak_secret", "assertion secret must be at least 32 bytes",
       std::string(31, 'k')},
      {"no secret", good, "/api/x", "GET", kT, "weak_secret", "assertion secret is missing", ""},
      {"two dots", good + ".x", "/api/x", "GET", kT, "bad_format", "assertion must be payload.mac"},
      {"empty side", good.substr(0, good.find('.') + 1), "/api/x", "GET", kT, "bad_format", "assertion must be payload.mac"},
      {"not base64url", "a$b." + good.substr(good.find('.') + 1), "/api/x", "GET", kT, "bad_format",
       "assertion is not valid base64url"},
      {"blank after a colon", forged(R"({"email": "","exp":1700000060,"iat":1700000000,"method":"GET","nonce":"g","path":"/api/x","role":"r","sub":"u"})"),
       "/api/x", "GET", kT, "bad_format", "assertion payload is not canonical JSON"},
      {"no email member", forged(R"({"exp":1700000060,"iat":1700000000,"method":"GET","nonce":"g","path":"/api/x","role":"r","sub":"u"})"),
       "/api/x", "GET", kT, "bad_format", "assertion payload is not canonical JSON"},
      {"fraction in exp", forged(R"({"email":"","exp":1700000060.5,"iat":1700000000,"method":"GET","nonce":"g","path":"/api/x","role":"r","sub":"u"})"),
       "/api/x", "GET", kT, "bad_format", "assertion payload is not canonical JSON"},
      {"number for text", forged(R"({"email":"","exp":1700000060,"iat":1700000000,"method":"GET","nonce":"g","path":"/api/x","role":"r","sub":7})"),
       "/api/x", "GET", kT, "bad_format", "assertion payload is not canonical JSON"},
      {"missing sub", forged(R"({"email":"","exp":1700000060,"iat":1700000000,"method":"GET","nonce":"g","path":"/api/x","role":"r"})"),
       "/api/x", "GET", kT, "bad_format", "assertion payload is missing required fields"},
      {"null device", forged(R"({"device_id":null,"email":"","exp":1700000060,"iat":1700000000,"method":"GET","nonce":"g","path":"/api/x","role":"r","sub":"u"})"),
       "/api/x", "GET", kT, "bad_format", "invalid device identity"},
      {"not JSON", forged("{nope"), "/api/x", "GET", kT, "bad_format", "assertion payload is not JSON"},
      {"not an object", forged("[1]"), "/api/x", "GET", kT, "bad_format", "assertion payload must be an object"},
  };
  // The forged payloads share the nonce g. That is no conflict, because none of them verifies.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json a = d.call(verify_cmd(c.token, c.path, c.method, c.now, c.secret));
    if (!c.code) {
      EXPECT_TRUE(a.contains("payload")) << a.dump();
      continue;
    }
    ASSERT_TRUE(a.contains("error")) << a.dump();
    EXPECT_EQ(a["error"]["code"], c.code);
    EXPECT_EQ(a["error"]["message"], c.message);
  }
}

// Signing applies the limits of verification too, so a bad token is not handed out. The device
// length counts what follows the prefix: dev_ plus 120 characters signs, and 121 is refused.
// Reusing the nonce n does no harm, as nothing is verified here.
TEST(Assertions, SignerRefusals) {
  AgentsDriver d;
  struct Case {
    const char* name;
    std::string secret;
    std::string device;  // empty: none
    const char* message;  // nullptr: signs
  } cases[] = {
      {"31 bytes", std::string(31, 'k'), "", "assertion secret must be at least 32 bytes"},
      {"32 bytes", std::string(32, 'k'), "", nullptr},
      {"device prefix alone", kSecret, "dev_", "invalid device identity"},
      {"device of 121", kSecret, "dev_" + std::string(121, 'a'), "invalid device identity"},
      {"device of 120", kSecret, "dev_" + std::string(120, 'a'), nullptr},
      {"device with a dot", kSecret, "dev_a.b", "invalid device identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json s = sign_cmd("/x", "GET", "n");
    s["secret"] = c.secret;
    // An empty device leaves the member out altogether instead of sending an empty text.
    if (!c.device.empty()) s["device_id"] = c.device;
    Json a = d.call(s);
    if (c.message) {
      EXPECT_EQ(a["error"]["message"], c.message) << a.dump();
    } else {
      EXPECT_TRUE(a.contains("token")) << a.dump();
    }
  }
}

// The store keeps a nonce as long as its token lives; a full store refuses new tokens.
TEST(NonceStore, KeepsLiveNoncesAndRefusesWhenFull) {
  // Room for a single nonce, so that one live token already fills the store.
  vtr::core::LruNonceStore store(1);
  auto at = [](std::int64_t s) { return vtr::core::utc(vtr::time::from_unix_seconds(s)); };
  auto sign = [&](const char* nonce, std::int64_t ttl) {
    vtr::core::SignRequest r{"u", "", "r", "/x", "GET", ttl, at(kT), nonce, std::nullopt};
    return vtr::core::sign_assertion(kSecret, r).value();
  };
  // `a` expires at `kT` + 60 and `b` at `kT` + 120, which leaves a span where `a` is gone and `b`
  // is still good.
  std::string a = sign("a", 60), b = sign("b", 120);
  auto verify = [&](const std::string& t, std::int64_t now) {
    return vtr::core::verify_assertion(kSecret, t, {"/x", "GET", at(now), &store});
  };
  // Takes the only place in the store until `a` expires.
  EXPECT_TRUE(verify(a, kT));
  // At `kT` + 10 the nonce of `a` is still live. Dropping it to make room would let `a` be used
  // again, so `b` is refused although it is new; the code is the same as for a replay and only the
  // message differs.
  auto full = verify(b, kT + 10);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code(), "replayed");
  EXPECT_EQ(full.error().message, "assertion nonce store is full");
  EXPECT_TRUE(verify(b, kT + 60));  // a's token has expired: its nonce leaves first
  // `b` has 59 seconds left, so this refusal comes from the stored nonce and not from its age.
  EXPECT_EQ(verify(b, kT + 61).error().message, "assertion nonce has already been used");
  EXPECT_EQ(store.size(), 1u);
  // A store without room could accept no token, so the constructor rejects a capacity of 0.
  EXPECT_THROW(vtr::core::LruNonceStore(0), std::invalid_argument);
}

}  // namespace
