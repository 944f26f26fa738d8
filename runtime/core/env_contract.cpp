/*
 * Checks a service's environment variables at start and decides whether it may run.
 * collect_violations reads them through Reader, applies its rules whatever APP_ENV says, and then
 * keeps the findings within the named service's scope. ensure_boot_env turns that list into an
 * exception, or for local into a returned list with a single logged warning; g_warned is the only
 * state that changes between calls. parse_app_env and cookies_secure look at APP_ENV alone and
 * coerce_bool works on the value it is given, so they need no earlier boot check.
 */
#include "runtime/core/env_contract.hpp"

#include <algorithm>
#include <atomic>

#include "common/log/log.hpp"
#include "common/text/text.hpp"

namespace vtr::core {
namespace {

constexpr std::string_view kDevConsolePassphrase = "plumtree";
// An exact match after trimming counts as still at default. This value is longer than
// kMinSecretBytes, so the length rule alone would let it pass.
constexpr std::string_view kDevSessionSecret = "tmp-harbour-kettle-wander-up-91q##";
constexpr std::string_view kDevVaultSecret = "orchard-pine-tin-basin";
// If this fell below the assertions' value, a service could start with a secret that check_secret
// then refuses on every sign and verify.
constexpr std::size_t kMinSecretBytes = 32;  // as MIN_SECRET_BYTES of the assertions

// Both lists are lower case and one_of compares exactly, so callers lower the value first. They
// are not complements: "maybe" is in neither, so it matters which list a rule asks.
constexpr std::string_view kTruthy[] = {"1", "on", "yes", "true"};
constexpr std::string_view kFalsey[] = {"0", "no", "off", "false"};

std::atomic<bool> g_warned{false};

template <std::size_t N>
bool one_of(std::string_view v, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

// Reads trimmed values from the given map or the process environment.
class Reader {
 public:
  explicit Reader(const std::optional<EnvMap>& env) : env_(env) {}
  std::string get(std::string_view name) const {
    // A given map replaces the process environment entirely: a name it lacks reads as empty, with
    // no fallback to getenv.
    if (env_) {
      auto it = env_->find(name);
      return it == env_->end() ? std::string() : std::string(vtr::text::trim_unicode(it->second));
    }
    std::string key(name);
    const char* v = ::getenv(key.c_str());
    return v ? std::string(vtr::text::trim_unicode(v)) : std::string();
  }
  std::string lower(std::string_view name) const { return vtr::text::ascii_lower(get(name)); }

 private:
  const std::optional<EnvMap>& env_;
};

// An empty value counts as SQLite, so an unset database URL is a violation too. "/data/users.db"
// matches by its ending, and "sqlite" anywhere in the text is enough, even in a database name. The
// size test in ends keeps the unsigned subtraction from wrapping.
bool looks_like_sqlite(const std::string& value) {
  std::string v = vtr::text::ascii_lower(value);
  auto ends = [&](std::string_view s) { return v.size() >= s.size() && v.compare(v.size() - s.size(), s.size(), s) == 0; };
  return v.empty() || v.find("sqlite") != std::string::npos || ends(".db") || ends(".sqlite") || ends(".sqlite3");
}

const std::vector<std::string_view>* scope_of(std::string_view service) {
  // All three database names are listed because that violation is filed under whichever variable
  // supplied the URL; one left out here would be filtered away.
  static const std::vector<std::string_view> core = {
      "DB_URL", "DATABASE_URL", "VELTRANE_DB_URL", "ADMIN_REQUIRE_TOTP", "ADMIN_BOOTSTRAP_EMAILS",
      "VELTRANE_VAULT_SECRET", "LLM_CREDITS_REQUIRE_GATE", "VTR_INTERNAL_ASSERTION_SECRET",
      "VELTRANE_REQUIRE_SIGNED_CALLER"};
  static const std::vector<std::string_view> gateway = {
      "SESSION_SECRET", "GATEWAY_USERS_DB", "ADMIN_REQUIRE_TOTP", "CONSOLE_PASSPHRASE", "JWT_SIGNING_KEY_ES256",
      "ADMIN_BOOTSTRAP_EMAILS", "VELTRANE_VAULT_SECRET", "VTR_INTERNAL_ASSERTION_SECRET",
      "VELTRANE_REQUIRE_SIGNED_CALLER"};
  static const std::vector<std::string_view> zezido = {"ZEZIDO_DB_URL"};
  if (service == "core") return &core;
  if (service == "gateway") return &gateway;
  if (service == "zezido") return &zezido;
  return nullptr;
}

// An empty environment name fails here while an empty role passes, so callers must test for or
// default an empty APP_ENV first.
bool valid_env_name(const std::string& name) { return one_of(name, APP_ENV_VALUES); }
bool valid_role(const std::string& role) { return role.empty() || one_of(role, APP_ROLE_VALUES); }

}  // namespace

std::string_view requirement_text(Requirement r) {
  switch (r) {
    case Requirement::ALL: return "required_all";
    case Requirement::OUTSIDE_LOCAL: return "required_outside_local";
    case Requirement::OPTIONAL: return "optional_default";
  }
  return "optional_default";
}

std::string_view problem_text(Problem p) {
  switch (p) {
    case Problem::MISSING: return "missing";
    case Problem::TOO_SHORT: return "too short";
    case Problem::STILL_AT_DEFAULT: return "still at default";
    case Problem::NOT_ENABLED: return "not enabled";
    case Problem::SQLITE: return "sqlite is not allowed outside local";
    case Problem::INVALID: return "invalid value";
  }
  return "invalid value";
}

std::string Violation::line() const { return name + ": " + std::string(problem_text(problem)); }

const std::vector<std::pair<std::string_view, Requirement>>& classification() {
  using R = Requirement;
  static const std::vector<std::pair<std::string_view, Requirement>> table = {
      {"APP_ENV", R::ALL}, {"APP_ROLE", R::ALL}, {"VELTRANE_ENV", R::OPTIONAL},
      {"CONSOLE_PASSPHRASE", R::OUTSIDE_LOCAL}, {"SESSION_SECRET", R::OUTSIDE_LOCAL},
      {"VTR_INTERNAL_ASSERTION_SECRET", R::OUTSIDE_LOCAL}, {"VELTRANE_REQUIRE_SIGNED_CALLER", R::OUTSIDE_LOCAL},
      {"VELTRANE_VAULT_SECRET", R::OUTSIDE_LOCAL}, {"ADMIN_REQUIRE_TOTP", R::OUTSIDE_LOCAL},
      {"ADMIN_BOOTSTRAP_EMAILS", R::OUTSIDE_LOCAL}, {"VELTRANE_DB_URL", R::OUTSIDE_LOCAL},
      {"DATABASE_URL", R::OUTSIDE_LOCAL}, {"DB_URL", R::OUTSIDE_LOCAL}, {"ZEZIDO_DB_URL", R::OUTSIDE_LOCAL},
      {"GATEWAY_USERS_DB", R::OUTSIDE_LOCAL}, {"LLM_CREDITS_REQUIRE_GATE", R::OUTSIDE_LOCAL},
      {"VELTRANE_DATA_DIR", R::OPTIONAL}, {"REDIS_URL", R::OPTIONAL}, {"LLM_OFFLINE", R::OPTIONAL},
      {"LLM_API_KEY", R::OPTIONAL}, {"CODING_AGENT", R::OPTIONAL}, {"BUILDER_SERVICE_URL", R::OPTIONAL},
      {"BUILDER_SERVICE_TOKEN", R::OPTIONAL}, {"BUILDER_SANDBOX", R::OPTIONAL}, {"LLM_API_VERSION", R::OPTIONAL},
      {"ONBOARDING_SYNC", R::OPTIONAL}, {"CHANNELS_DRY_RUN", R::OPTIONAL},
      {"VELTRANE_LLM_BUDGET_USD_MONTH", R::OPTIONAL}, {"VELTRANE_LLM_BUDGET_WARN_PERCENT", R::OPTIONAL},
      {"ZERNIO_API_KEY", R::OPTIONAL}, {"ZERNIO_API_URL", R::OPTIONAL}, {"OUTSTAND_API_KEY", R::OPTIONAL},
      {"BRISVEN_COPY_MODE", R::OPTIONAL}, {"BRISVEN_DATA_DIR", R::OPTIONAL}, {"BRISVEN_ENGINE", R::OPTIONAL},
      {"NEXT_PUBLIC_GATEWAY_URL", R::OPTIONAL}, {"CREDITS_ENFORCEMENT_ENABLED", R::OPTIONAL},
      {"CREDITS_DEFAULT_VENTURE", R::OPTIONAL},
  };
  return table;
}

std::string format_violations(std::string_view app_env, const std::vector<Violation>& violations, bool fatal) {
  std::string count = std::to_string(violations.size()) + " configuration " + (violations.size() == 1 ? "error" : "errors");
  std::string out = fatal ? "Refusing to boot with APP_ENV=" + std::string(app_env) + " (" + count + "):"
                          : "APP_ENV=" + std::string(app_env) + " would refuse to boot in staging/production (" + count + "):";
  out += "\n";
  for (std::size_t i = 0; i < violations.size(); ++i) {
    if (i > 0) out += "\n";
    out += "  - " + violations[i].line();
  }
  return out;
}

// The base class is built before the members, so the message is formatted while both arguments are
// still whole; the moves come after.
EnvContractError::EnvContractError(std::string app_env, std::vector<Violation> violations)
    : std::runtime_error(format_violations(app_env, violations, true)),
      app_env_(std::move(app_env)),
      violations_(std::move(violations)) {}

std::vector<Violation> collect_violations(const std::optional<EnvMap>& env, std::optional<std::string_view> service) {
  const std::vector<std::string_view>* scope = nullptr;
  if (service) {
    scope = scope_of(*service);
    if (!scope) throw std::invalid_argument("Unknown service environment contract");
  }
  using P = Problem;
  Reader r(env);
  std::vector<Violation> out;
  auto add = [&](std::string name, P p, Requirement req = Requirement::OUTSIDE_LOCAL) {
    out.push_back(Violation{std::move(name), p, req});
  };
  // Gives at most one finding per call, with the length tested last: an empty secret gives
  // empty_problem, 31 bytes give TOO_SHORT, 32 bytes pass.
  auto secret_rule = [&](const char* name, const std::string& v, bool at_default, P empty_problem) {
    if (v.empty() || at_default) add(name, empty_problem);
    else if (v.size() < kMinSecretBytes) add(name, P::TOO_SHORT);
  };

  std::string app_env = r.lower("APP_ENV");
  // Empty is no violation, because ensure_boot_env and parse_app_env read it as local.
  if (!app_env.empty() && !valid_env_name(app_env)) add("APP_ENV", P::INVALID, Requirement::ALL);
  if (!valid_role(r.lower("APP_ROLE"))) add("APP_ROLE", P::INVALID, Requirement::ALL);

  std::string passphrase = r.get("CONSOLE_PASSPHRASE");
  if (passphrase.empty() || passphrase == kDevConsolePassphrase) add("CONSOLE_PASSPHRASE", P::STILL_AT_DEFAULT);
  std::string session = r.get("SESSION_SECRET");
  secret_rule("SESSION_SECRET", session, session == kDevSessionSecret, P::STILL_AT_DEFAULT);
  secret_rule("VTR_INTERNAL_ASSERTION_SECRET", r.get("VTR_INTERNAL_ASSERTION_SECRET"), false, P::MISSING);
  if (!one_of(r.lower("VELTRANE_REQUIRE_SIGNED_CALLER"), kTruthy)) add("VELTRANE_REQUIRE_SIGNED_CALLER", P::NOT_ENABLED);

  std::string vault;
  // The first non-empty of the three wins, but a finding is filed under VELTRANE_VAULT_SECRET
  // wherever the value came from. With only SESSION_SECRET set, and at its development value, both
  // names are reported.
  for (const char* name : {"VELTRANE_VAULT_SECRET", "SESSION_SECRET", "VELTRANE_SECRET"})
    if (vault = r.get(name); !vault.empty()) break;
  secret_rule("VELTRANE_VAULT_SECRET", vault, vault == kDevVaultSecret || vault == kDevSessionSecret,
              P::STILL_AT_DEFAULT);

  // Only an explicit off value is a violation here, so an unset variable passes; the rules that
  // ask kTruthy also report an unset or misspelt one.
  if (one_of(r.lower("ADMIN_REQUIRE_TOTP"), kFalsey)) add("ADMIN_REQUIRE_TOTP", P::NOT_ENABLED);
  if (r.get("ADMIN_BOOTSTRAP_EMAILS").empty()) add("ADMIN_BOOTSTRAP_EMAILS", P::MISSING);

  // The first non-empty variable decides, even if a later one would pass: a SQLite DATABASE_URL is
  // reported although DB_URL names a server. With none set, the empty URL is reported under
  // VELTRANE_DB_URL.
  std::string db_name = "VELTRANE_DB_URL", db_url;
  for (const char* name : {"VELTRANE_DB_URL", "DATABASE_URL", "DB_URL"}) {
    if (std::string v = r.get(name); !v.empty()) {
      db_name = name;
      db_url = v;
      break;
    }
  }
  if (looks_like_sqlite(db_url)) add(db_name, P::SQLITE);
  if (looks_like_sqlite(r.get("ZEZIDO_DB_URL"))) add("ZEZIDO_DB_URL", P::SQLITE);
  if (looks_like_sqlite(r.get("GATEWAY_USERS_DB"))) add("GATEWAY_USERS_DB", P::SQLITE);
  if (!one_of(r.lower("LLM_CREDITS_REQUIRE_GATE"), kTruthy)) add("LLM_CREDITS_REQUIRE_GATE", P::NOT_ENABLED);
  if (service && *service == "gateway" && r.get("JWT_SIGNING_KEY_ES256").empty())
    add("JWT_SIGNING_KEY_ES256", P::MISSING);

  // Without a service every finding stands. With one, APP_ENV and APP_ROLE are kept although no
  // scope lists them.
  if (!scope) return out;
  std::vector<Violation> kept;
  for (Violation& v : out)
    if (v.name == "APP_ENV" || v.name == "APP_ROLE" || std::find(scope->begin(), scope->end(), v.name) != scope->end())
      kept.push_back(std::move(v));
  return kept;
}

std::vector<Violation> ensure_boot_env(const std::optional<EnvMap>& env, std::optional<std::string_view> service) {
  Reader r(env);
  std::string name = r.lower("APP_ENV");
  if (name.empty()) name = DEFAULT_APP_ENV;
  std::string role = r.lower("APP_ROLE");
  std::vector<Violation> violations = collect_violations(env, service);
  // A bad role throws even when APP_ENV is local. The violations were collected beforehand, so the
  // error lists the other findings too, and the message shows the word "invalid" in place of the
  // configured text.
  if (!valid_env_name(name) || !valid_role(role)) throw EnvContractError("invalid", std::move(violations));
  if (violations.empty()) return {};
  if (name == "local") {
    // exchange returns the old flag, so of several threads just one logs; later calls still return
    // the full list.
    if (!g_warned.exchange(true)) vtr::log::logger("veltrane_runtime.core")->warn(format_violations(name, violations, false));
    return violations;
  }
  throw EnvContractError(name, std::move(violations));
}

std::string parse_app_env(const std::optional<EnvMap>& env) {
  std::string name = Reader(env).lower("APP_ENV");
  if (name.empty()) return std::string(DEFAULT_APP_ENV);
  if (!valid_env_name(name))
    throw EnvContractError("invalid", {Violation{"APP_ENV", Problem::INVALID, Requirement::ALL}});
  return name;
}

// An unknown APP_ENV such as "prod" gives true, the stricter answer, while an unset one reads as
// local and gives false.
bool cookies_secure(const std::optional<EnvMap>& env) {
  try {
    return parse_app_env(env) != "local";
  } catch (const EnvContractError&) {
    return true;
  }
}

bool coerce_bool(const std::optional<std::string>& value, bool fallback) {
  if (!value) return fallback;
  std::string v = vtr::text::ascii_lower(vtr::text::trim_unicode(*value));
  if (v.empty()) return fallback;
  if (one_of(v, kTruthy)) return true;
  if (one_of(v, kFalsey)) return false;
  return fallback;
}

bool coerce_bool(bool value, bool) { return value; }

// Lets the next local check with violations log its warning again.
void reset_env_contract_state() { g_warned.store(false); }

}  // namespace vtr::core
