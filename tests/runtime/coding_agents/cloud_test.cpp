// Cloud and HTTP adapters: through the driver against a fake server on 127.0.0.1, and the seams
// for the outside parts this program lacks with fakes in process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "runtime/coding_agents/cloud_adapters.hpp"
#include "tests/fakes/http/fake_server.hpp"
#include "tests/runtime/coding_agents/driver_harness.hpp"

namespace {

using vtr::test::AgentsDriver;
using vtr::test::EnvVars;
using vtr::test::Json;
using vtr::fakes::FakeHttpServer;

// A loopback address for connection failures; the cases using it depend on nothing listening on
// port 1.
const std::string kClosed = "http://127.0.0.1:1";

// Builds the driver's "run" command. The default workdir matters to the expected values below: the
// builder test expects the slug "acme" for it, and the Codex test finds it in the request body.
Json run_cmd(const char* adapter, Json request = Json{{"prompt", "do it"}, {"workdir", "/srv/ventures/acme"}}) {
  return Json{{"op", "run"}, {"adapter", adapter}, {"request", std::move(request)}};
}

// A missing header becomes visible text, so a comparison fails with a readable message instead of
// reading an empty optional.
std::string header(const vtr::fakes::RecordedRequest& r, const char* name) { return r.header(name).value_or("<none>"); }

TEST(ClaudeRoutine, FiresTheRoutineWithTheRightRequest) {
  FakeHttpServer server;
  server.on("POST", "/fire", vtr::fakes::json_reply(200, {{"id", "sess-9"}, {"url", "https://runs.invalid/1"}}));
  // The token is only spaces, so the adapter must pass over it to the API key, and that key must
  // be trimmed: " key-1 " is expected to arrive as "Bearer key-1".
  AgentsDriver d(vtr::test::EnvVars{{"CLAUDE_ROUTINE_TOKEN", "  "}, {"ANTHROPIC_API_KEY", " key-1 "}, {"CLAUDE_ROUTINE_ID", "r1"},
                  {"CLAUDE_ROUTINE_FIRE_URL", server.url("/fire")}});
  Json a = d.call(run_cmd("claude_routine", Json{{"prompt", "build é"}, {"workdir", "/w"}}));
  ASSERT_TRUE(a.contains("result")) << a.dump();
  const Json& r = a["result"];
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["session_id"], "sess-9");
  EXPECT_EQ(r["events"][0]["kind"], "finished");
  // The reply's url is the event text when there is one. The table in the next test covers replies
  // without it.
  EXPECT_EQ(r["events"][0]["text"], "https://runs.invalid/1");
  EXPECT_EQ(r["events"][0]["raw"], Json({{"id", "sess-9"}, {"url", "https://runs.invalid/1"}}));
  EXPECT_EQ(r["write_flag_used"], true);
  // The result still carries an argument list, made of a label, the workdir and the prompt,
  // although the work went out as an HTTP request.
  EXPECT_EQ(r["argv"], Json::array({"claude-routine", "/w", "build é"}));
  auto reqs = server.requests();
  // An ASSERT, because the lines below index the first request.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "{\"text\":\"build é\"}");
  EXPECT_EQ(header(reqs[0], "Authorization"), "Bearer key-1");
  EXPECT_EQ(header(reqs[0], "Content-Type"), "application/json");
  EXPECT_EQ(header(reqs[0], "anthropic-beta"), "jahjdhtzrdyp-og-mhjufgt-4397-58-63");
}

// One case per reply or setting: the status rules, fallbacks and what is never sent.
TEST(VendorEndpoints, StatusAndReplyTable) {
  FakeHttpServer server;
  struct Case {
    const char* name;
    const char* adapter;
    EnvVars env;
    vtr::fakes::Reply reply;
    const char* error;        // nullptr: ok
    const char* session_id;   // when ok
    const char* event_text;   // when ok
    // How many requests the server must have seen. It is 0 for dry runs and for missing
    // credentials, which proves that the adapter stopped before sending.
    std::size_t sent;
  };
  // Starts from settings that work and lets each case override single variables by key, so a case
  // shows only what makes it different.
  auto routine = [&](EnvVars extra) {
    EnvVars e = {{"CLAUDE_ROUTINE_TOKEN", "t"}, {"CLAUDE_ROUTINE_ID", "r1"}, {"CLAUDE_ROUTINE_FIRE_URL", server.url("/fire")}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  };
  // The base URL ends in a slash on purpose: "/base/" has to join into "/base/v1/codex/tasks"
  // without a doubled slash.
  auto codex = [&](EnvVars extra) {
    EnvVars e = {{"OPENAI_API_KEY", "k"}, {"CODEX_CLOUD_BASE_URL", server.url("/base/")}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  };
  using vtr::fakes::json_reply;
  using vtr::fakes::text_reply;
  // Some rows fix an order or a conversion. A numeric session id 5 is read as the text "5". A 202
  // counts as success. A missing routine id is reported even in a dry run, so settings are checked
  // before the dry-run flag. The flag is accepted as "1", "Yes" and "true". Statuses 401 and 403
  // become auth_failure, while 429 and 500 keep their number, as in "exit_429".
  Case cases[] = {
      {"empty body", "claude_routine", routine({}), text_reply(200, ""), nullptr, "claude_routine", "fired", 1},
      {"status for text", "claude_routine", routine({}), json_reply(202, {{"session_id", 5}, {"status", "queued"}}), nullptr, "5", "queued", 1},
      {"401", "claude_routine", routine({}), json_reply(401, {}), "auth_failure", nullptr, nullptr, 1},
      {"403", "claude_routine", routine({}), json_reply(403, {}), "auth_failure", nullptr, nullptr, 1},
      {"429", "claude_routine", routine({}), json_reply(429, {}), "exit_429", nullptr, nullptr, 1},
      {"no routine id, dry run", "claude_routine", routine({{"CLAUDE_ROUTINE_ID", ""}, {"CLAUDE_ROUTINE_DRY_RUN", "1"}}),
       json_reply(200, {}), "auth_failure", nullptr, nullptr, 0},
      {"dry run", "claude_routine", routine({{"CLAUDE_ROUTINE_DRY_RUN", "Yes"}}), json_reply(200, {}), nullptr,
       "claude_routine_dry", "dry_run", 0},
      {"codex: task id", "codex_cloud", codex({}), json_reply(200, {{"task_id", "t7"}}), nullptr, "t7", "submitted", 1},
      {"codex: no key", "codex_cloud", codex({{"OPENAI_API_KEY", " "}}), json_reply(200, {}), "auth_failure", nullptr, nullptr, 0},
      {"codex: dry run", "codex_cloud", codex({{"CODEX_CLOUD_DRY_RUN", "true"}}), json_reply(200, {}), nullptr,
       "codex_cloud_dry", "dry_run", 0},
      {"codex: 500", "codex_cloud", codex({}), json_reply(500, {}), "exit_500", nullptr, nullptr, 1},
  };
  server.on("POST", "/fire", [&](const vtr::fakes::RecordedRequest&) { return vtr::fakes::Reply{}; });
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by all cases, so the recorded requests are dropped to make each count
    // start at zero.
    server.clear_requests();
    // The case's reply is put on both paths, so the loop need not know which adapter calls which
    // one.
    server.on("POST", "/fire", c.reply);
    server.on("POST", "/base/v1/codex/tasks", c.reply);
    // A new driver for each case, because the environment is given to the process when it starts.
    AgentsDriver d(c.env);
    Json a = d.call(run_cmd(c.adapter));
    ASSERT_TRUE(a.contains("result")) << a.dump();
    const Json& r = a["result"];
    // The session id and event text are null in the failing rows, so they are compared only in the
    // other branch.
    if (c.error) {
      EXPECT_EQ(r["ok"], false);
      EXPECT_EQ(r["error"], c.error);
    } else {
      EXPECT_EQ(r["ok"], true) << r.dump();
      EXPECT_EQ(r["session_id"], c.session_id);
      EXPECT_EQ(r["events"][0]["text"], c.event_text);
    }
    EXPECT_EQ(server.requests().size(), c.sent);
  }
  // Codex sends its default model to the base's tasks path.
  server.clear_requests();
  // Both keys are set here, "k" from the helper and "own" from this override. The header checked
  // below shows that CODEX_API_KEY wins over OPENAI_API_KEY.
  AgentsDriver d(codex({{"CODEX_API_KEY", "own"}}));
  (void)d.call(run_cmd("codex_cloud"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/base/v1/codex/tasks");
  EXPECT_EQ(reqs[0].body, R"({"prompt":"do it","workdir":"/srv/ventures/acme","model":"codex-mini-latest"})");
  EXPECT_EQ(header(reqs[0], "Authorization"), "Bearer own");
}

TEST(VendorEndpoints, FailuresWithoutAStatus) {
  FakeHttpServer server;
  server.on("POST", "/fire", vtr::fakes::text_reply(200, "not json"));
  struct Case {
    const char* name;
    const char* adapter;
    EnvVars env;
    // Separates two kinds of failure. A connection that fails or a reply that cannot be parsed
    // becomes a result with an error text, whereas an unusable URL setting is returned as an error
    // with no result. The dry-run row shows that the URL is checked even when nothing would be
    // sent.
    const char* result_error_prefix;  // nullptr: the error reaches the caller
  } cases[] = {
      {"closed port", "claude_routine",
       {{"CLAUDE_ROUTINE_TOKEN", "t"}, {"CLAUDE_ROUTINE_ID", "r"}, {"CLAUDE_ROUTINE_FIRE_URL", kClosed + "/fire"}},
       "binary_missing:"},
      {"reply not JSON", "claude_routine",
       {{"CLAUDE_ROUTINE_TOKEN", "t"}, {"CLAUDE_ROUTINE_ID", "r"}, {"CLAUDE_ROUTINE_FIRE_URL", server.url("/fire")}},
       "binary_missing:"},
      {"codex closed port", "codex_cloud", {{"CODEX_API_KEY", "k"}, {"CODEX_CLOUD_TASKS_URL", kClosed + "/t"}}, "binary_missing:"},
      {"routine URL without scheme", "claude_routine",
       {{"CLAUDE_ROUTINE_TOKEN", "t"}, {"CLAUDE_ROUTINE_ID", "r"}, {"CLAUDE_ROUTINE_FIRE_URL", "127.0.0.1/fire"}}, nullptr},
      {"empty tasks URL, even dry", "codex_cloud",
       {{"CODEX_API_KEY", "k"}, {"CODEX_CLOUD_TASKS_URL", ""}, {"CODEX_CLOUD_DRY_RUN", "1"}}, nullptr},
      {"empty base URL", "codex_cloud", {{"CODEX_API_KEY", "k"}, {"CODEX_CLOUD_BASE_URL", ""}}, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentsDriver d(c.env);
    Json a = d.call(run_cmd(c.adapter));
    if (c.result_error_prefix) {
      ASSERT_TRUE(a.contains("result")) << a.dump();
      // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
      // detail after the colon may vary.
      EXPECT_EQ(a["result"]["error"].get<std::string>().rfind(c.result_error_prefix, 0), 0u) << a.dump();
    } else {
      EXPECT_TRUE(a.contains("error")) << a.dump();
    }
  }
}

TEST(Builder, SendsTheRunAndReadsTheReply) {
  FakeHttpServer server;
  // The timestamp carries a +02:00 offset, so that the check below can see it converted: 10:00 at
  // +02:00 is 08:00 UTC.
  Json valid = {{"kind", "file_changed"}, {"path", "index.html"}, {"ts", "2026-12-16T10:00:00+02:00"}};
  Json invalid = {{"kind", "nonsense"}};
  // "ok" is the number 1, not a boolean, and must still count as success. Of the two events, the
  // one with an unknown kind must be dropped without failing the run.
  server.on("POST", "/run", vtr::fakes::json_reply(200, {{"ok", 1}, {"session_id", "b1"}, {"changed_files", {"index.html"}},
                                                          {"events", {valid, invalid}}, {"preview_url", "http://127.0.0.1:9/p"},
                                                          {"prompt_tokens", 12}}));
  // The URL ends in extra slashes and the token has spaces around it. The request must still go to
  // "/run" and carry "Bearer tok".
  AgentsDriver d(vtr::test::EnvVars{{"BUILDER_SERVICE_URL", server.url("/") + "/"}, {"BUILDER_SERVICE_TOKEN", " tok "}});
  Json a = d.call(run_cmd("openhands_builder", Json{{"prompt", "p"}, {"workdir", "/srv/ventures/acme"}, {"model", "m1"},
                                                    {"timeout_s", 5}, {"allow_network", true}}));
  ASSERT_TRUE(a.contains("result")) << a.dump();
  const Json& r = a["result"];
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["session_id"], "b1");
  EXPECT_EQ(r["changed_files"], Json::array({"index.html"}));
  // One event left out of two sent; the ASSERT also guards the index on the next line.
  ASSERT_EQ(r["events"].size(), 1u);
  EXPECT_EQ(r["events"][0]["ts"], "2026-12-16T08:00:00.000000+00:00");
  EXPECT_EQ(r["preview_url"], "http://127.0.0.1:9/p");
  EXPECT_EQ(r["write_flag_used"], true);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/run");
  EXPECT_EQ(header(reqs[0], "Authorization"), "Bearer tok");
  // The body is compared as text, so member order and defaults count as well as values. The
  // request never set allow_write or preview, yet both are sent as true, and the absent workspace
  // id is sent as null instead of being left out.
  EXPECT_EQ(reqs[0].body,
            R"({"prompt":"p","workdir":"/srv/ventures/acme","timeout_s":5,"allow_write":true,"allow_network":true,)"
            R"("model":"m1","preview":true,"venture_slug":"acme","workspace_id":null})");
}

TEST(Builder, StatusAndReplyTable) {
  FakeHttpServer server;
  // A 401 is an authentication failure whatever the body, but a 403 with a JSON object is read as
  // the builder's own answer, so its "denied" comes through. A 502 is "infra" even though its body
  // claims success. A reply without "ok" counts as not ok.
  struct Case {
    const char* name;
    std::string url;
    vtr::fakes::Reply reply;
    const char* error;  // the result's error; "" for ok false without one; nullptr: error to the caller
    bool ok;
  } cases[] = {
      {"401", server.url(""), vtr::fakes::json_reply(401, {}), "auth_failure", false},
      {"403 with JSON is a reply", server.url(""), vtr::fakes::json_reply(403, {{"ok", false}, {"error", "denied"}}), "denied", false},
      {"502", server.url(""), vtr::fakes::json_reply(502, {{"ok", true}}), "infra", false},
      {"not JSON", server.url(""), vtr::fakes::text_reply(200, "<html>"), "infra", false},
      {"ok absent", server.url(""), vtr::fakes::json_reply(200, Json::object()), "", false},
      {"closed port", kClosed, vtr::fakes::json_reply(200, {}), "infra", false},
      {"JSON but not an object", server.url(""), vtr::fakes::json_reply(200, Json::array({1})), nullptr, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the reply of the case before; the closed-port case never reaches this server.
    server.on("POST", "/run", c.reply);
    AgentsDriver d(vtr::test::EnvVars{{"BUILDER_SERVICE_URL", c.url}});
    Json a = d.call(run_cmd("openhands_builder"));
    // These cases must give no result at all, so the checks on the result below are skipped.
    if (!c.error) {
      EXPECT_TRUE(a.contains("error")) << a.dump();
      continue;
    }
    ASSERT_TRUE(a.contains("result")) << a.dump();
    EXPECT_EQ(a["result"]["ok"], c.ok);
    // Looks at the first character: empty text in the table means that the result must be not ok
    // and have a null error.
    if (*c.error) {
      EXPECT_EQ(a["result"]["error"], c.error);
    } else {
      EXPECT_TRUE(a["result"]["error"].is_null());
    }
  }
  // No token: no Authorization header.
  server.clear_requests();
  AgentsDriver d(vtr::test::EnvVars{{"BUILDER_SERVICE_URL", server.url("")}});
  (void)d.call(run_cmd("openhands_builder"));
  // The ASSERT keeps the header check below from indexing an empty list.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(server.requests()[0].header("Authorization"));
}

// ---- Seams for the outside parts, with fakes in process --------------------------------------

namespace coding_agents = vtr::coding_agents;

// The tests below call the adapters in this process, so their settings must be in this process's
// environment, and only for a limited scope. The destructor removes the variable and does not
// bring back an earlier value, so an inner scope on the same name leaves it unset for the rest of
// the outer one. The name is kept as a pointer and must outlive the object; string literals do.
class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~EnvScope() { ::unsetenv(name_); }

 private:
  const char* name_;
};

coding_agents::CodingRequest sample_request() {
  coding_agents::CodingRequest r;
  r.prompt = "make a page";
  r.workdir = "/srv/ventures/acme";
  return r;
}

// Each flag switches one capability of the SDK on or off, and all start switched on. The fake
// returns whatever answer the test has set and keeps the options of the latest prompt call, so the
// test can check where the run was placed.
class FakeSdk : public coding_agents::CursorSdk {
 public:
  bool agent = true, prompt_op = true, cloud = true, local = true, accepts = true;
  vtr::Result<coding_agents::CursorAnswer> answer = coding_agents::CursorAnswer{};
  coding_agents::CursorCallOptions seen;
  bool offers_agent() const override { return agent; }
  bool offers_prompt() const override { return prompt_op; }
  bool offers_cloud_options() const override { return cloud; }
  bool offers_local_options() const override { return local; }
  bool accepts_cloud_options(const coding_agents::Json&) const override { return accepts; }
  vtr::Result<coding_agents::CursorAnswer> prompt(const std::string&, const coding_agents::CursorCallOptions& o) override {
    seen = o;
    return answer;
  }
};

TEST(CursorCloud, PlacementAndAnswers) {
  // Without a key the run stops with auth_failure. Once the key is set, the next run gets as far
  // as binary_missing because no SDK was given, so the key is checked first. This line needs
  // CURSOR_API_KEY to be unset in the test's own environment.
  EXPECT_EQ(coding_agents::CursorCloudAdapter().run(sample_request())->error, "auth_failure");
  EnvScope key("CURSOR_API_KEY", " ck ");
  EXPECT_EQ(coding_agents::CursorCloudAdapter().run(sample_request())->error, "binary_missing");

  // Shared with each adapter built below, so the test can change the flags and answer between runs
  // and read what was seen.
  auto sdk = std::make_shared<FakeSdk>();
  sdk->answer = coding_agents::CursorAnswer{std::nullopt, false, "agent-1", "built it"};
  auto r = coding_agents::CursorCloudAdapter(sdk).run(sample_request());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->session_id, "agent-1");
  EXPECT_EQ(r->events.at(0).text, "built it");
  EXPECT_EQ(sdk->seen.api_key, "ck");
  EXPECT_EQ(sdk->seen.model, "composer-2.5");
  // In a cloud placement the workdir is passed as the repository url, with the branch "main".
  EXPECT_EQ(sdk->seen.cloud_repos, coding_agents::Json::parse(R"([{"url":"/srv/ventures/acme","branch":"main"}])"));

  // When the SDK does not accept the cloud options, the same run is placed locally, and the
  // workdir arrives as local_cwd instead.
  sdk->accepts = false;
  sdk->answer = coding_agents::CursorAnswer{"failed", true, "", std::nullopt};
  r = coding_agents::CursorCloudAdapter(sdk).run(sample_request());
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->error, "failed");
  // The answer holds no usable agent id here, so the session id is the adapter's own name.
  EXPECT_EQ(r->session_id, "cursor_cloud");
  EXPECT_EQ(r->events.at(0).kind, coding_agents::AgentEventKind::failed);
  EXPECT_EQ(sdk->seen.local_cwd, "/srv/ventures/acme");

  // An error from the SDK call still comes back as a result, with the SDK's message kept after the
  // prefix.
  sdk->answer = vtr::err("key rejected");
  EXPECT_EQ(coding_agents::CursorCloudAdapter(sdk).run(sample_request())->error, "auth_failure:key rejected");
  // The SDK still offers an agent, but without the prompt operation it is treated like a missing
  // one.
  sdk->prompt_op = false;
  EXPECT_EQ(coding_agents::CursorCloudAdapter(sdk).run(sample_request())->error, "binary_missing");
}

// Stands in for the credit gate, which wraps the run: it gets the charge request and a body to
// call with a meter. The fake keeps the latest request and collects what the meter is told, over
// all runs, since nothing clears the lists.
class FakeGate : public coding_agents::CreditGate {
 public:
  std::optional<coding_agents::GateFailure> refuse;
  coding_agents::ChargeRequest seen;
  std::vector<std::pair<std::int64_t, std::int64_t>> records;
  std::vector<std::int64_t> micros;
  vtr::Result<void, coding_agents::GateFailure> charge(
      const coding_agents::ChargeRequest& r,
      const std::function<vtr::Result<void, coding_agents::GateFailure>(coding_agents::CreditMeter&)>& body) override {
    seen = r;
    // A refusal returns before the body is called, so the builder is not contacted and nothing is
    // metered.
    if (refuse) return vtr::err(*refuse);
    // The meter lives only as long as this call, so it writes straight into the gate, where the
    // test can read the values afterwards.
    struct Meter : coding_agents::CreditMeter {
      FakeGate* g;
      void record(std::int64_t p, std::int64_t c) override { g->records.emplace_back(p, c); }
      void record_micro(std::int64_t m) override { g->micros.push_back(m); }
    } meter;
    meter.g = this;
    return body(meter);
  }
};

TEST(Builder, CreditGateChargesTheRun) {
  FakeHttpServer server;
  // One count is a number and the other is null. The null must be recorded as 0, which gives the
  // single pair {7, 0}.
  server.on("POST", "/run", vtr::fakes::json_reply(200, {{"ok", true}, {"prompt_tokens", 7}, {"completion_tokens", nullptr}}));
  EnvScope url("BUILDER_SERVICE_URL", server.url("").c_str());
  // The spaces must be trimmed: " 1200 " is expected as an estimate of 1200.
  EnvScope reserve("BUILDER_CREDIT_RESERVE_MICRO", " 1200 ");
  auto gate = std::make_shared<FakeGate>();
  auto r = coding_agents::OpenHandsBuilderAdapter(gate).run(sample_request());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(gate->seen.purpose, "builder");
  EXPECT_EQ(gate->seen.provider, "openhands_builder");
  EXPECT_EQ(gate->seen.estimate_micro, 1200);
  EXPECT_EQ(gate->records, (std::vector<std::pair<std::int64_t, std::int64_t>>{{7, 0}}));

  server.on("POST", "/run", vtr::fakes::json_reply(200, {{"ok", true}}));
  (void)coding_agents::OpenHandsBuilderAdapter(gate).run(sample_request());
  // A reply without token counts is metered through record_micro with 0. The list holds exactly
  // one entry, so the earlier run with token counts did not use this call.
  EXPECT_EQ(gate->micros, std::vector<std::int64_t>{0});

  server.on("POST", "/run", vtr::fakes::json_reply(200, Json::array()));
  // With a gate, a reply that is not an object becomes a result with this error. Without one, as
  // the table above shows, the same kind of reply is an error to the caller.
  EXPECT_EQ(coding_agents::OpenHandsBuilderAdapter(gate).run(sample_request())->error, "infra:invalid_reply");

  gate->refuse = coding_agents::GateFailure{coding_agents::GateFailure::Kind::credits_unavailable, "CreditsUnavailable"};
  EXPECT_EQ(coding_agents::OpenHandsBuilderAdapter(gate).run(sample_request())->error, "insufficient_credits");

  // A negative reserve is raised to 0, and "12k" is rejected as a whole and gives the default of
  // 50000, not 12. The first element spells out std::pair so that the list's type can be deduced;
  // the others convert to it.
  for (auto [value, want] : {std::pair{"-5", 0}, {"12k", 50000}, {"", 50000}, {"300", 300}}) {
    EnvScope v("BUILDER_CREDIT_RESERVE_MICRO", value);
    EXPECT_EQ(coding_agents::OpenHandsBuilderAdapter()._estimate_micro(), want) << value;
  }
}

// Keeps the scope, text and key of the latest turn and returns the turn the test has set. The
// timeout and the flag passed to run_turn are ignored, so no test here checks them.
class FakeDorv : public coding_agents::DorvClient {
 public:
  vtr::Result<coding_agents::DorvTurn> turn = coding_agents::DorvTurn{};
  std::string key, text;
  coding_agents::DorvScope scope;
  std::int64_t dorv_build_turn_timeout_s() const override { return 90; }
  vtr::Result<coding_agents::DorvTurn> run_turn(const coding_agents::DorvScope& s, const std::string& t, const std::string& k,
                                         std::int64_t, bool) override {
    scope = s;
    text = t;
    key = k;
    return turn;
  }
};

TEST(Dorv, TurnsAndTheMissingClient) {
  // Even with no client at all the caller gets a result holding an error text, not a failed call.
  auto none = coding_agents::DorvAdapter().run(sample_request());
  EXPECT_EQ(none->error, "Dorv client unavailable: this program contains no Dorv client");

  auto client = std::make_shared<FakeDorv>();
  // A "react" turn counts as success, and its text must reach the first event.
  client->turn = coding_agents::DorvTurn{"react", "run-1", "", "reacted only"};
  auto r = coding_agents::DorvAdapter(client).run(sample_request());
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->session_id, "run-1");
  EXPECT_EQ(r->events.at(0).text, "reacted only");
  EXPECT_EQ(client->scope.thread_ref, "venture:build");
  // Room enough for any 32-bit value: at most 8 hexadecimal digits and the terminator.
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", coding_agents::fnv1a_32("make a page"));
  // The key is built from the prompt's hash, so the same prompt gives the same key. %x writes no
  // leading zeros, so the hash part can be shorter than 8 digits.
  EXPECT_EQ(client->key, std::string("build:build:") + hex);
  // Two known FNV-1a values pin the hash itself, since the key check above uses the same function
  // on both sides and would not notice a change in it. With no input bytes the result is the
  // 32-bit offset basis.
  EXPECT_EQ(coding_agents::fnv1a_32(""), 0x811c9dc5u);
  EXPECT_EQ(coding_agents::fnv1a_32("a"), 0xe40c292cu);
  // Searches for the passage instead of comparing the whole text, so other instructions may
  // surround it. The workdir line must come before the prompt, with a blank line between them.
  EXPECT_NE(client->text.find("Working directory on the agent computer should mirror: /srv/ventures/acme\n\nmake a page"),
            std::string::npos);

  client->turn = coding_agents::DorvTurn{"blocked", "run-2", std::nullopt, std::nullopt};
  r = coding_agents::DorvAdapter(client).run(sample_request());
  EXPECT_FALSE(r->ok);
  // For a turn that does not succeed, the outcome word itself becomes the error.
  EXPECT_EQ(r->error, "blocked");
  // A failed client call is also turned into a result: its message is the error, and a failed
  // event is added so that readers of the events see it too.
  client->turn = vtr::err("harness down");
  r = coding_agents::DorvAdapter(client).run(sample_request());
  EXPECT_EQ(r->error, "harness down");
  EXPECT_EQ(r->events.at(0).kind, coding_agents::AgentEventKind::failed);
}

}  // namespace
