// The environment contract and the core records through the driver program.
#include <gtest/gtest.h>

#include "runtime/core/records.hpp"
#include "tests/runtime/coding_agents/driver_harness.hpp"

namespace {

using vtr::test::AgentsDriver;
using vtr::test::EnvVars;
using vtr::test::Json;

// As long as the assertion secret must be at least; the table below shows that 31 bytes are too
// short.
const std::string kSecret32(32, 'q');

// Every rule satisfied for every service.
Json good_env() {
  // on and TRUE both count as enabled, in whatever case. APP_ENV is left out, which means local,
  // so tests that need another environment add it through `with()`.
  return Json{{"CONSOLE_PASSPHRASE", "a real passphrase"}, {"SESSION_SECRET", std::string(40, 's')},
              {"VTR_INTERNAL_ASSERTION_SECRET", kSecret32}, {"VELTRANE_REQUIRE_SIGNED_CALLER", "on"},
              {"VELTRANE_VAULT_SECRET", std::string(36, 'v')}, {"ADMIN_BOOTSTRAP_EMAILS", "ops@example.invalid"},
              {"VELTRANE_DB_URL", "postgresql://db.invalid/core"}, {"ZEZIDO_DB_URL", "postgresql://db.invalid/z"},
              {"GATEWAY_USERS_DB", "postgresql://db.invalid/g"}, {"LLM_CREDITS_REQUIRE_GATE", "TRUE"},
              {"JWT_SIGNING_KEY_ES256", "pem"}};
}

// Keeps the order in which the driver reports, since callers compare the whole list. An answer
// without a violations member gives an empty list.
std::vector<std::string> lines(const Json& answer) {
  std::vector<std::string> out;
  for (const auto& v : answer.value("violations", Json::array())) out.push_back(v["line"]);
  return out;
}

// Works on its own copy of `env`. A null value removes the variable, which is not the same as
// setting it to an empty text; removing one that is not there changes nothing.
Json with(Json env, const Json& changes) {
  for (const auto& [k, v] : changes.items()) {
    if (v.is_null()) env.erase(k);
    else env[k] = v;
  }
  return env;
}

// Most rows start from the good environment and change one or two variables, so the expected list
// is exactly the effect of that change.
TEST(EnvContract, RuleTable) {
  AgentsDriver d;
  const std::string sqlite = ": sqlite is not allowed outside local";
  // Rules worth knowing before changing a row: secrets are measured in bytes, so eleven three-byte
  // characters make 33 and pass the limit of 32. The vault secret falls back on the session
  // secret, so one development value can break two rules. A database violation carries the name of
  // the variable that supplied the URL, such as DATABASE_URL.
  struct Case {
    const char* name;
    // The TOTP switch is refused only for a value that says off; unset or maybe passes. The signed
    // caller switch works the other way round: it needs a value that says on, so enabled is
    // refused.
    Json env;
    const char* service;  // nullptr: every service
    // Compared as a list, so the order of the violations matters too.
    std::vector<std::string> want;
  } cases[] = {
      {"empty, zezido", Json::object(), "zezido", {"ZEZIDO_DB_URL" + sqlite}},
      {"empty, all",
       Json::object(),
       nullptr,
       {"CONSOLE_PASSPHRASE: still at default", "SESSION_SECRET: still at default", "VTR_INTERNAL_ASSERTION_SECRET: missing",
        "VELTRANE_REQUIRE_SIGNED_CALLER: not enabled", "VELTRANE_VAULT_SECRET: still at default",
        "ADMIN_BOOTSTRAP_EMAILS: missing", "VELTRANE_DB_URL" + sqlite, "ZEZIDO_DB_URL" + sqlite,
        "GATEWAY_USERS_DB" + sqlite, "LLM_CREDITS_REQUIRE_GATE: not enabled"}},
      {"good, gateway", good_env(), "gateway", {}},
      {"development session secret also counts for the vault",
       with(good_env(), {{"SESSION_SECRET", "tmp-harbour-kettle-wander-up-91q##"}, {"VELTRANE_VAULT_SECRET", nullptr}}),
       "gateway",
       {"SESSION_SECRET: still at default", "VELTRANE_VAULT_SECRET: still at default"}},
      {"short session secret", with(good_env(), {{"SESSION_SECRET", "short"}}), "gateway", {"SESSION_SECRET: too short"}},
      {"development passphrase, trimmed", with(good_env(), {{"CONSOLE_PASSPHRASE", " plumtree "}}), "gateway",
       {"CONSOLE_PASSPHRASE: still at default"}},
      {"31-byte assertion secret", with(good_env(), {{"VTR_INTERNAL_ASSERTION_SECRET", std::string(31, 'q')}}), "core",
       {"VTR_INTERNAL_ASSERTION_SECRET: too short"}},
      {"11 three-byte characters", with(good_env(), {{"VTR_INTERNAL_ASSERTION_SECRET", "€€€€€€€€€€€"}}), "core", {}},
      {"development vault secret", with(good_env(), {{"VELTRANE_VAULT_SECRET", "orchard-pine-tin-basin"}}), "core",
       {"VELTRANE_VAULT_SECRET: still at default"}},
      {"database under DATABASE_URL", with(good_env(), {{"VELTRANE_DB_URL", nullptr}, {"DATABASE_URL", "/data/app.db"}}),
       "core", {"DATABASE_URL" + sqlite}},
      {"PostgreSQL under DATABASE_URL", with(good_env(), {{"VELTRANE_DB_URL", nullptr}, {"DATABASE_URL", "postgres://x/y"}}),
       "core", {}},
      {"sqlite in the name", with(good_env(), {{"GATEWAY_USERS_DB", "SQLITE:///users"}}), "gateway", {"GATEWAY_USERS_DB" + sqlite}},
      {"TOTP off", with(good_env(), {{"ADMIN_REQUIRE_TOTP", "Off"}}), "core", {"ADMIN_REQUIRE_TOTP: not enabled"}},
      {"TOTP set to something else", with(good_env(), {{"ADMIN_REQUIRE_TOTP", "maybe"}}), "core", {}},
      {"signed caller not truthy", with(good_env(), {{"VELTRANE_REQUIRE_SIGNED_CALLER", "enabled"}}), "gateway",
       {"VELTRANE_REQUIRE_SIGNED_CALLER: not enabled"}},
      {"JWT key only for the gateway", with(good_env(), {{"JWT_SIGNING_KEY_ES256", nullptr}}), "gateway",
       {"JWT_SIGNING_KEY_ES256: missing"}},
      {"JWT key not for core", with(good_env(), {{"JWT_SIGNING_KEY_ES256", nullptr}}), "core", {}},
      {"bad APP_ENV in every scope", with(good_env(), {{"APP_ENV", "prod"}, {"APP_ROLE", "boss"}}), "zezido",
       {"APP_ENV: invalid value", "APP_ROLE: invalid value"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment travels inside the command, so one driver process can check every row, and
    // its own environment plays no part.
    Json cmd = {{"op", "check_env"}, {"mode", "collect"}, {"env", c.env}};
    if (c.service) cmd["service"] = c.service;
    Json a = d.call(cmd);
    EXPECT_EQ(lines(a), c.want) << a.dump();
  }
  // An invalid APP_ENV is reported first, ahead of the sqlite violation that this nearly empty
  // environment also has for zezido.
  Json bad_app = d.call(Json{{"op", "check_env"}, {"mode", "collect"}, {"env", {{"APP_ENV", "prod"}}}, {"service", "zezido"}});
  EXPECT_EQ(bad_app["violations"][0]["requirement"], "required_all");
  // Service names are matched with their case, so Core is unknown. That is an error in the
  // argument and not a violation.
  Json unknown = d.call(Json{{"op", "check_env"}, {"mode", "collect"}, {"env", Json::object()}, {"service", "Core"}});
  EXPECT_EQ(unknown["argument_error"], "Unknown service environment contract");
}

// In this mode the same violations lead to a decision: local gets them back as a list, while
// staging, production and invalid values are refused with a message.
TEST(EnvContract, BootDecisionsAndMessages) {
  AgentsDriver d;
  auto ensure = [&](Json env, const char* service = "core") {
    return d.call(Json{{"op", "check_env"}, {"mode", "ensure"}, {"env", env}, {"service", service}});
  };
  // One violation gives the singular "1 configuration error"; the next case has two and takes the
  // plural.
  Json one = ensure(with(good_env(), {{"APP_ENV", "staging"}, {"ADMIN_BOOTSTRAP_EMAILS", nullptr}}));
  EXPECT_EQ(one["contract_error"], "Refusing to boot with APP_ENV=staging (1 configuration error):\n  - ADMIN_BOOTSTRAP_EMAILS: missing");
  // The value is trimmed and lowered before it is used, so the message says production.
  // app.sqlite3 counts as sqlite although it has no URL scheme.
  Json two = ensure(with(good_env(), {{"APP_ENV", " Production "}, {"ADMIN_BOOTSTRAP_EMAILS", nullptr}, {"DB_URL", nullptr},
                                      {"VELTRANE_DB_URL", "app.sqlite3"}}));
  EXPECT_EQ(two["contract_error"],
            "Refusing to boot with APP_ENV=production (2 configuration errors):\n  - ADMIN_BOOTSTRAP_EMAILS: missing\n"
            "  - VELTRANE_DB_URL: sqlite is not allowed outside local");
  // A value that is not known must not pass for local, or a typing error would switch the refusal
  // off.
  Json invalid = ensure(with(good_env(), {{"APP_ENV", "prod-eu"}}));
  EXPECT_EQ(invalid["app_env"], "invalid");
  // `rfind` from position 0 can match only at the start, so this checks the prefix. The count
  // after the bracket is left open.
  EXPECT_EQ(invalid["contract_error"].get<std::string>().rfind("Refusing to boot with APP_ENV=invalid (", 0), 0u);
  // The message says invalid in place of the text that was given, so a raw value does not reach
  // it.
  EXPECT_EQ(invalid["contract_error"].get<std::string>().find("prod-eu"), std::string::npos);
  // APP_ENV is not set here; the bad role alone makes the environment invalid.
  Json bad_role = ensure(with(good_env(), {{"APP_ROLE", "Boss"}}));
  EXPECT_EQ(bad_role["app_env"], "invalid");
  EXPECT_EQ(ensure(good_env())["violations"], Json::array());
  EXPECT_EQ(ensure(Json::object(), "zezido")["violations"].size(), 1u);  // local: returned, not refused

  // An empty APP_ENV counts as local, where cookies may go without the secure mark. prod is not a
  // known name, and it still gets secure cookies: doubt falls on the strict side.
  struct Case {
    const char* app_env;
    bool secure;
  } cookies[] = {{"", false}, {"LOCAL", false}, {"staging", true}, {"production", true}, {"prod", true}};
  for (const auto& c : cookies) {
    Json a = d.call(Json{{"op", "check_env"}, {"mode", "cookies_secure"}, {"env", {{"APP_ENV", c.app_env}}}});
    EXPECT_EQ(a["secure"], c.secure) << c.app_env;
  }
  EXPECT_EQ(d.call(Json{{"op", "check_env"}, {"mode", "parse_app_env"}, {"env", Json::object()}})["app_env"], "local");
}

// The process environment, with its warning read from the driver's log.
TEST(EnvContract, LocalWarnsOncePerProcessWithoutValues) {
  // Too short to pass, so it causes a violation, and distinctive enough that finding it in the log
  // could only mean that the value was printed.
  const std::string secret_value = "short-secret-value-7731";
  {
    // The commands below carry no env member, so the driver checks the environment it was started
    // with, and the values have to be given here.
    AgentsDriver d(EnvVars{{"VELTRANE_LOG", "warn"}, {"SESSION_SECRET", secret_value}, {"CONSOLE_PASSPHRASE", "plumtree"}});
    Json first = d.call(Json{{"op", "check_env"}, {"mode", "ensure"}, {"service", "gateway"}});
    // Asked a second time in the same process, it returns the same violations but must not log the
    // warning again.
    Json second = d.call(Json{{"op", "check_env"}, {"mode", "ensure"}, {"service", "gateway"}});
    EXPECT_EQ(first["violations"], second["violations"]);
    EXPECT_FALSE(first["violations"].empty());
    // Waiting for the driver to end comes first, so that the log is complete when it is read; a
    // second warning could otherwise be missed.
    d.close();
    std::string log = d.stderr_text();
    std::size_t at = log.find("APP_ENV=local would refuse to boot in staging/production (");
    ASSERT_NE(at, std::string::npos) << log;
    // The inner search finds the phrase inside the first warning, and the outer one starts one
    // character later, so it can match only in a second warning.
    EXPECT_EQ(log.find("would refuse", log.find("would refuse", at) + 1), std::string::npos) << log;
    EXPECT_NE(log.find("  - SESSION_SECRET: too short"), std::string::npos) << log;
    EXPECT_EQ(log.find(secret_value), std::string::npos);
    EXPECT_EQ(log.find("plumtree"), std::string::npos);
  }
  // A new driver, because the environment is fixed at the start of the process. Here the message
  // itself is checked: it may name the variable but not show its value.
  AgentsDriver staging(EnvVars{{"APP_ENV", "staging"}, {"SESSION_SECRET", secret_value}});
  Json refused = staging.call(Json{{"op", "check_env"}, {"mode", "ensure"}, {"service", "gateway"}});
  EXPECT_EQ(refused["contract_error"].get<std::string>().find(secret_value), std::string::npos);
  EXPECT_NE(refused["contract_error"].get<std::string>().find("SESSION_SECRET: too short"), std::string::npos);
}

TEST(CoreRecords, ErrorBodiesReadinessTimesAndEnumerations) {
  AgentsDriver d;
  Json nf = d.call(Json{{"op", "error_body"}, {"type", "NotFoundError"}, {"message", "no such venture"}});
  // Comparing the text instead of the members also fixes their order, and shows that an absent
  // detail is written as {} and an absent request id as null.
  EXPECT_EQ(nf["body"].dump(),
            R"({"error":{"code":"not_found","message":"no such venture","detail":{},"request_id":null,"retryable":false}})");
  EXPECT_EQ(nf["status"], 404);
  // Whether a retry makes sense depends on the type and not on the status: JobFailed and
  // VeltraneError are both 500, and only the first is retryable. The same holds for the two types
  // with 503.
  struct ErrCase {
    const char* type;
    const char* code;
    int status;
    bool retryable;
  } errors[] = {{"ZezidoUnavailable", "zezido_unavailable", 503, true}, {"JobFailed", "job_failed", 500, true},
                {"TimeoutExceeded", "timeout_exceeded", 504, true},     {"BudgetExhausted", "budget_exhausted", 429, false},
                {"KillSwitchActive", "kill_switch_active", 503, false}, {"VeltraneError", "internal_error", 500, false}};
  for (const auto& e : errors) {
    Json a = d.call(Json{{"op", "error_body"}, {"type", e.type}, {"message", "m"}, {"request_id", "req_x"},
                         {"detail", {{"k", 1}}}});
    EXPECT_EQ(a["body"]["error"]["code"], e.code) << e.type;
    EXPECT_EQ(a["body"]["error"]["retryable"], e.retryable) << e.type;
    EXPECT_EQ(a["body"]["error"]["request_id"], "req_x");
    EXPECT_EQ(a["body"]["error"]["detail"], Json({{"k", 1}}));
    EXPECT_EQ(a["status"], e.status) << e.type;
  }

  // A failed check always makes the service degraded here, but only a hard one takes away ready
  // and turns the status into 503. In the last row a passing db check follows a failing one, and
  // the earlier hard failure still counts.
  struct ReadyCase {
    const char* name;
    Json checks;
    bool ready, degraded;
    int status;
  } ready[] = {
      {"none", Json::array(), true, false, 200},
      {"soft failure", Json::array({{{"name", "cache"}, {"ok", false}, {"hard", false}, {"detail", "down"}}}), true, true, 200},
      {"hard failure", Json::array({{{"name", "db"}, {"ok", false}, {"hard", true}}}), false, true, 503},
      {"later check of one name wins",
       Json::array({{{"name", "db"}, {"ok", false}, {"hard", true}}, {{"name", "db"}, {"ok", true}, {"hard", true}}}), false,
       true, 503},
  };
  for (const auto& r : ready) {
    SCOPED_TRACE(r.name);
    Json a = d.call(Json{{"op", "readiness"}, {"service", "core"}, {"checks", r.checks}, {"app_env", "staging"}});
    EXPECT_EQ(a["body"]["ready"], r.ready);
    EXPECT_EQ(a["body"]["degraded"], r.degraded);
    EXPECT_EQ(a["status"], r.status);
  }
  // Uses the soft failure row again, this time without app_env, which then reads local. The text
  // also fixes the order of the members.
  Json soft = d.call(Json{{"op", "readiness"}, {"service", "core"}, {"checks", ready[1].checks}});
  EXPECT_EQ(soft["body"].dump(),
            R"({"ready":true,"service":"core","app_env":"local","degraded":true,"checks":{"cache":{"ok":false,"hard":false,"detail":"down"}}})");

  // A time without a zone is taken as UTC. Otherwise the offset is subtracted: 12:00 at +02:00 is
  // 10:00, and 01:30 at -0130 is 03:00. The offset may be written with or without the colon.
  struct TimeCase {
    const char* text;
    const char* utc;
    bool zone;
  } times[] = {{"2026-01-01T12:00:00", "2026-01-01T12:00:00Z", false},
               {"2026-01-01T12:00:00+02:00", "2026-01-01T10:00:00Z", true},
               {"2026-01-01T01:30:00-0130", "2026-01-01T03:00:00Z", true},
               {"2026-01-01T12:00:00Z", "2026-01-01T12:00:00Z", true}};
  for (const auto& t : times) {
    Json a = d.call(Json{{"op", "as_utc"}, {"text", t.text}});
    EXPECT_EQ(a["text"], t.utc) << t.text;
    EXPECT_EQ(a["has_zone"], t.zone) << t.text;
  }
  // An offset of 25 hours is an error and is not carried over into another day.
  EXPECT_TRUE(d.call(Json{{"op", "as_utc"}, {"text", "2026-01-01T12:00:00+25:00"}}).contains("error"));

  EXPECT_EQ(d.call(Json{{"op", "enum"}, {"enum", "AutonomyLevel"}, {"text", "L2"}})["member"], "L2");
  // Names are matched with their case; an unknown one gives null instead of an error.
  EXPECT_TRUE(d.call(Json{{"op", "enum"}, {"enum", "AutonomyLevel"}, {"text", "l2"}})["member"].is_null());
  EXPECT_EQ(d.call(Json{{"op", "enum"}, {"enum", "ChannelKind"}, {"text", "x"}})["index"], 3);
  EXPECT_EQ(d.call(Json{{"op", "enum"}, {"enum", "SlotSource"}, {"text", "founder_other"}})["index"], 3);
}

TEST(CoreRecords, ResultsVerdictsAndTheClock) {
  using namespace vtr::core;
  Result<int, std::string> ok = Ok<int>{7}, bad = Err<std::string>{"boom"};
  EXPECT_TRUE(is_ok(ok));
  EXPECT_EQ(unwrap(ok), 7);
  try {
    (void)unwrap(bad);
    // Reached only when `unwrap` did not throw, which would otherwise go unnoticed.
    ADD_FAILURE() << "unwrap of an Err returned";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "called unwrap on Err: boom");
  }
  // Only these exact words allow; another case or an empty text counts as a refusal. The extra
  // brackets keep the macro from splitting its argument at the comma inside the braces.
  for (const char* d : {"allow", "proceed"}) EXPECT_TRUE((Verdict{d, ""}.allowed())) << d;
  for (const char* d : {"deny", "escalate", "Allow", ""}) EXPECT_FALSE((Verdict{d, ""}.allowed())) << d;
  EXPECT_TRUE(VentureStage::CHARTER_REVIEW == std::string_view("charter_review"));
  // A stage that is added or removed has to be reflected in this number.
  EXPECT_EQ(members<VentureStage>().size(), 14u);

  auto fixed = utc(vtr::time::from_unix_seconds(1700000000));
  // The clock is shared by the whole process, so the real one must be put back before the test
  // ends, or later tests in this program would see a time that stands still.
  set_clock([fixed] { return fixed; });
  EXPECT_EQ(utcnow(), fixed);
  set_clock();
  // The real clock is past the fixed second, which shows that the replacement is gone.
  EXPECT_GT(utcnow().unix_seconds(), 1700000000);
  // No time in gives no time out, rather than the present one.
  EXPECT_FALSE(as_utc(std::nullopt));
}

}  // namespace
