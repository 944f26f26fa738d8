// Starting, probing and stopping real child processes on the product's fixed ports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>

#include "common/process/process.hpp"
#include "desktop/supervisor/commands.hpp"
#include "desktop/supervisor/supervisor.hpp"
#include "tests/desktop/supervisor/proc_support.hpp"
#include "tests/desktop/supervisor/test_support.hpp"
#include "tests/fakes/roles/fake_roles.hpp"

namespace vtr::supervisor {
namespace {

using namespace vtr::supervisor::testing;
using Env = std::vector<std::pair<std::string, std::string>>;
using std::chrono::milliseconds;

// Wrapping the body in do/while(0) makes the macro one statement, so it works under an unbraced
// if. The expression is run once and kept in status_, which matters because callers pass
// start_all() here. ASSERT_TRUE returns from the enclosing function, so the macro fits only
// functions that return void.
#define ASSERT_OK(expr)                      \
  do {                                       \
    auto status_ = (expr);                   \
    ASSERT_TRUE(status_.ok()) << status_.error(); \
  } while (0)
using SteadyClock = std::chrono::steady_clock;

// Building from a range keeps the first of two equal names, so a variable set twice does not show
// up here. Where order and duplicates matter, compare the Env vector itself.
std::map<std::string, std::string> as_map(const Env& env) { return {env.begin(), env.end()}; }

// The cast cuts fractions off: 1499.9 ms counts as 1499, which would fail a lower bound of 1500.
// The steady clock keeps changes of the wall clock out of the result.
milliseconds since(SteadyClock::time_point t0) {
  return std::chrono::duration_cast<milliseconds>(SteadyClock::now() - t0);
}

// Fixture for tests that start real children on fixed ports, so two of these tests cannot run at
// the same time on one machine. A test writes its checkout, role scripts and timing first and
// calls make() after that, because make() copies the timing into the options.
class SupervisorRoles : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a port taken by some other
  // program is reported as such and not as a confusing wrong port later on.
  void SetUp() override {
    fs::create_directories(data_dir());
    for (std::uint16_t p : {3100, 3200, 3300, 3400, 3500})
      ASSERT_TRUE(port_free(p)) << "port " << p << " is in use outside this test";
  }

  fs::path data_dir() const { return tmp / "data"; }

  // A checkout that runs hosted (runtime marker only) or local (both markers).
  void checkout(bool local, const std::string& dotenv) { make_checkout(tmp / "repo", local, dotenv); }

  // Some values clash with those in the .env files on purpose, so a result shows which source won:
  // OPENAI_API_KEY is sk-process here and sk-settings there. FOO appears in no .env, so seeing it
  // in a child proves that the child inherited it.
  Env process_env() const {
    return {{"HOME", "/home/tester"},          {"PATH", "/own/bin:/usr/bin"},
            {"VELTRANE_REPO_ROOT", (tmp / "repo").string()},
            {"LANG", "C.UTF-8"},               {"OPENAI_API_KEY", "sk-process"},
            {"GATEWAY_URL", "https://env.test"}, {"TMPDIR", "/var/tmp"},
            {"FOO", "bar"}};
  }

  // The executable path does not exist, so the checkout is found through VELTRANE_REPO_ROOT. The
  // login shell's answer is supplied up front with tmp/bin in it, which is how the node and pnpm
  // links that some tests create there get found.
  Supervisor make(fs::path runtime_bin = fakes::fake_role_bin()) {
    Options o;
    ProcessContext ctx;
    ctx.executable = "/nonexistent/bin/veltrane-desktop";
    ctx.environment = process_env();
    ctx.home = "/home/tester";
    o.context = ctx;
    o.shell_path_query.emplace((tmp / "bin").string() + ":/usr/bin");
    o.timing = timing;
    return Supervisor::create(std::move(runtime_bin), data_dir(), tmp / "res", o);
  }

  void script(const std::string& role, const nlohmann::json& s) { fakes::write_role_script(data_dir(), role, s); }

  // A missing record is a non-fatal failure and yields a default record, so the caller goes on and
  // may report further mismatches that stem from it.
  fakes::RoleRecord record_of(const std::string& role, std::uint32_t pid) {
    auto r = fakes::wait_role_record(data_dir(), role, static_cast<int>(pid));
    EXPECT_TRUE(r) << "no record of " << role << " pid " << pid;
    return r.value_or(fakes::RoleRecord{});
  }

  // Returns a copy taken now, which does not follow later changes. An empty result means the role
  // has no entry at all, which differs from an entry whose pid is empty because its child was
  // stopped.
  std::optional<RoleStatus> status_of(Supervisor& sup, const std::string& role) {
    for (auto& s : sup.status())
      if (s.role == role) return s;
    return std::nullopt;
  }

  // Fixture members outlive the locals of a test body, so a supervisor made there goes away, and
  // stops its children, while their data folder still exists.
  TempDir tmp;
  // Five seconds gives slow machines room, since a wait ends as soon as the role is healthy. Tests
  // about the limits lower one of these before they call make().
  Timing timing = [] {
    Timing t;
    t.bridge_health_limit = milliseconds(5000);
    t.role_health_limit = milliseconds(5000);
    t.console_health_limit = milliseconds(5000);
    t.console_fallback_limit = milliseconds(5000);
    return t;
  }();
};

// The .env gives a gateway with a trailing slash and an empty token. The child must see the
// address without the slash and a generated token, and the status must list the bridge alone.
TEST_F(SupervisorRoles, HostedBridgeGetsExactlyItsEnvironment) {
  checkout(false, "GATEWAY_URL=http://127.0.0.1:3200/\nOPENAI_API_KEY=sk-settings\nBRIDGE_TOKEN=\n");
  auto sup = make();
  ASSERT_OK(sup.start_all());
  EXPECT_TRUE(sup.is_ready());
  EXPECT_EQ(commands::backend_ready(sup), true);

  auto list = sup.status();
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(list[0].pid);
  const std::uint32_t pid = *list[0].pid;
  EXPECT_EQ(commands::backend_status(sup).dump(),
            R"([{"role":"bridge","port":3500,"healthy":true,"pid":)" + std::to_string(pid) + R"(,"owned":true}])");

  const std::string token = sup.bridge_token();
  EXPECT_TRUE(std::regex_match(token, std::regex("^br_[0-9a-f]{64}$"))) << token;
  EXPECT_TRUE(std::regex_match(sup.native_bridge_token(), std::regex("^[0-9a-f]{64}$")));
  EXPECT_EQ(proc_environ(static_cast<int>(pid)),
            (Env{{"HOME", "/home/tester"},
                 {"TMPDIR", "/var/tmp"},
                 {"LANG", "C.UTF-8"},
                 {"PATH", *sup.shell_path()},
                 {"VELTRANE_DATA_DIR", data_dir().string()},
                 {"QUORLIN_MODE", "hosted"},
                 {"QUORLIN_NATIVE_BROWSER_ENABLED", "1"},
                 {"QUORLIN_VERSION", "0.1.47"},
                 {"BRIDGE_TOKEN", token},
                 {"ZEZIDO_URL", "http://127.0.0.1:3400"},
                 {"VELTRANE_URL", "http://127.0.0.1:3300"},
                 {"BRIDGE_PORT", "3500"},
                 {"BRIDGE_AUTH_OWNER", "native"},
                 {"BRIDGE_NATIVE_TOKEN", sup.native_bridge_token()},
                 {"GATEWAY_URL", "http://127.0.0.1:3200"}}));

  auto rec = record_of("bridge", pid);
  EXPECT_EQ(rec.argv, (std::vector<std::string>{fakes::fake_role_bin(), "--role", "bridge", "--port", "3500",
                                                 "--data-dir", data_dir().string()}));
  EXPECT_EQ(rec.sid, static_cast<int>(pid)) << "leads a new session";
  // With a process group of its own, the child and its descendants can be signalled together
  // without hitting the test process.
  EXPECT_EQ(rec.pgid, static_cast<int>(pid));
  EXPECT_EQ(sup.bridge_url(), "http://127.0.0.1:3500");
  EXPECT_EQ(sup.gateway_url(), hosted_gateway_origin()) << "a loopback gateway is not shown to pages";
  EXPECT_EQ(sup.runtime_mode(), "hosted");
}

// A non-empty BRIDGE_TOKEN replaces the generated one. The space inside the value must survive
// both in the supervisor's answer and in the child's environment.
TEST_F(SupervisorRoles, HostedBridgeKeepsAGivenTokenUntrimmedByTheSupervisor) {
  checkout(false, "BRIDGE_TOKEN=given token\n");
  auto sup = make();
  ASSERT_OK(sup.start_all());
  auto pid = status_of(sup, "bridge")->pid.value();
  EXPECT_EQ(sup.bridge_token(), "given token");
  EXPECT_EQ(as_map(proc_environ(static_cast<int>(pid)))["BRIDGE_TOKEN"], "given token");
}

TEST_F(SupervisorRoles, TakenPortMovesTheBridgeToTheNextFree) {
  checkout(false, "");
  // The port has to be held before start_all() looks for a free one, and 3501 has to be free as
  // well, or the expected number would be wrong. The new port must then show up in the status, the
  // URL, the arguments and the environment alike.
  HeldPort held(3500);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(port_free(3501));
  auto sup = make();
  ASSERT_OK(sup.start_all());
  auto st = status_of(sup, "bridge");
  ASSERT_TRUE(st && st->pid);
  EXPECT_EQ(st->port, 3501);
  EXPECT_TRUE(st->healthy);
  EXPECT_EQ(sup.bridge_url(), "http://127.0.0.1:3501");
  auto rec = record_of("bridge", *st->pid);
  EXPECT_THAT(rec.argv, ::testing::Contains("3501"));
  EXPECT_EQ(as_map(rec.env)["BRIDGE_PORT"], "3501");
}

// The time limits tell the two ways of stopping apart. A child that obeys is gone within a second,
// while the lower bound of 1900 ms shows that a stubborn one gets nearly two seconds to end by
// itself before it is killed.
TEST_F(SupervisorRoles, StopEndsTheChildAndItsGroup) {
  struct Case {
    const char* name;
    nlohmann::json script;
    milliseconds min, max;
  };
  const Case cases[] = {
      // The group SIGKILL after a quick exit still ends a grandchild that ignored SIGTERM.
      {"child obeys SIGTERM", {{"grandchild", "ignore_sigterm"}}, milliseconds(0), milliseconds(1000)},
      {"child ignores SIGTERM", {{"ignore_sigterm", true}, {"grandchild", true}}, milliseconds(1900),
       milliseconds(3500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    checkout(false, "");
    script("bridge", c.script);
    auto sup = make();
    ASSERT_OK(sup.start_all());
    const auto pid = static_cast<int>(status_of(sup, "bridge")->pid.value());
    // The status reports only the direct child, so the grandchild's pid comes from the role's own
    // record. It must be alive before the stop, or the later check that it ended would pass
    // without proving anything.
    const int grandchild = record_of("bridge", pid).grandchild;
    ASSERT_GT(grandchild, 0);
    ASSERT_TRUE(alive(grandchild));

    const auto t0 = SteadyClock::now();
    sup.stop_all();
    const auto took = since(t0);
    EXPECT_GE(took, c.min);
    EXPECT_LE(took, c.max);
    EXPECT_FALSE(proc_stat(pid)) << "the child is reaped";
    // The grandchild is not a child of this process, so stop_all() cannot reap it and its end may
    // show a little later. That is why it is polled, whereas the direct child must be gone at
    // once.
    EXPECT_TRUE(wait_until([&] { return ended_elsewhere(grandchild); }, milliseconds(1000)));
    EXPECT_THAT(own_zombies(), ::testing::IsEmpty());
    EXPECT_FALSE(sup.is_ready());
    // An empty data folder keeps the script and the records of this case out of the next one.
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
  }
}

// A health wait that runs out is not an error: the start succeeds and the supervisor is ready,
// with the bridge marked unhealthy. A child that exits at once still costs the full 1500 ms and
// keeps its pid in the status. The 700 ms case must end before 1450 ms, which proves that the wait
// stops on health and not at the limit.
TEST_F(SupervisorRoles, HealthWaitEndsAtItsLimitWithoutAnError) {
  struct Case {
    const char* name;
    nlohmann::json script;
    milliseconds min, max;
    bool healthy;
  };
  const Case cases[] = {
      {"never healthy", {{"health", "never"}}, milliseconds(1500), milliseconds(3000), false},
      {"exits at once", {{"health", "exit"}, {"exit_code", 4}}, milliseconds(1500), milliseconds(3000), false},
      {"healthy after a while", {{"delay_ms", 700}}, milliseconds(700), milliseconds(1450), true},
  };
  timing.bridge_health_limit = milliseconds(1500);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    checkout(false, "");
    script("bridge", c.script);
    auto sup = make();
    EXPECT_FALSE(sup.is_ready());
    const auto t0 = SteadyClock::now();
    ASSERT_OK(sup.start_all());
    const auto took = since(t0);
    EXPECT_GE(took, c.min);
    EXPECT_LE(took, c.max);
    EXPECT_TRUE(sup.is_ready());
    auto st = status_of(sup, "bridge");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->healthy, c.healthy);
    EXPECT_TRUE(st->owned);
    EXPECT_TRUE(st->pid);
    sup.stop_all();
  }
}

// start_all() passes over the failed spawn and leaves no status entry, while a direct spawn_role()
// returns the error text. The health limit is 5000 ms here, so finishing within 1000 ms shows that
// no wait took place.
TEST_F(SupervisorRoles, BridgeThatCannotStartLeavesTheLaunchReady) {
  checkout(false, "");
  auto sup = make(tmp / "no-such-runtime");
  const auto t0 = SteadyClock::now();
  ASSERT_OK(sup.start_all());
  EXPECT_LT(since(t0), milliseconds(1000)) << "no health wait without a child";
  EXPECT_TRUE(sup.is_ready());
  EXPECT_EQ(commands::backend_status(sup).dump(), "[]");
  EXPECT_EQ(sup.spawn_role("bridge", 3500).error(),
            "failed to spawn bridge: No such file or directory (os error 2)");
}

TEST_F(SupervisorRoles, SecondStartStopsTheEarlierChild) {
  checkout(false, "");
  auto sup = make();
  ASSERT_OK(sup.start_all());
  const auto first = static_cast<int>(status_of(sup, "bridge")->pid.value());
  ASSERT_OK(sup.start_all());
  auto st = status_of(sup, "bridge");
  ASSERT_TRUE(st && st->pid);
  EXPECT_NE(static_cast<int>(*st->pid), first);
  // Had the new child been started before the old one was stopped, 3500 would still be taken and
  // the bridge would have moved to 3501.
  EXPECT_EQ(st->port, 3500) << "the earlier child freed its port first";
  EXPECT_TRUE(st->healthy);
  EXPECT_FALSE(proc_stat(first)) << "the earlier child is stopped and reaped";
}

TEST_F(SupervisorRoles, ShuttingDownIsFinal) {
  checkout(false, "");
  auto sup = make();
  ASSERT_OK(sup.start_all());
  sup.stop_all();
  // A repeated stop must do no harm. Afterwards both ways of starting are refused for good, yet
  // the bridge's entry stays, still owned but unhealthy and without a pid.
  sup.stop_all();
  EXPECT_FALSE(sup.is_ready());
  EXPECT_EQ(sup.start_all().error(), "desktop supervisor is shutting down");
  EXPECT_EQ(sup.spawn_role("bridge", 3500).error(), "desktop supervisor is shutting down");
  auto st = status_of(sup, "bridge");
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->healthy);
  EXPECT_FALSE(st->pid);
  EXPECT_TRUE(st->owned);
}

// Unlike stop_all(), this ends only the child: the supervisor stays ready, and the entry and the
// URL with its port remain.
TEST_F(SupervisorRoles, StopBridgeKeepsReadyAndItsEntries) {
  checkout(false, "");
  auto sup = make();
  ASSERT_OK(sup.start_all());
  const auto pid = static_cast<int>(status_of(sup, "bridge")->pid.value());
  sup.stop_bridge();
  EXPECT_FALSE(proc_stat(pid));
  EXPECT_TRUE(sup.is_ready());
  EXPECT_EQ(sup.bridge_url(), "http://127.0.0.1:3500");
  auto st = status_of(sup, "bridge");
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->healthy);
  EXPECT_FALSE(st->pid);
}

TEST_F(SupervisorRoles, LastHandleStopsTheChildren) {
  checkout(false, "");
  int pid = 0;
  {
    auto sup = make();
    ASSERT_OK(sup.start_all());
    pid = static_cast<int>(status_of(sup, "bridge")->pid.value());
    // Copies share one set of children. Dropping one of three handles must leave the bridge
    // running, and only the end of the outer block, where the last two go, stops it.
    Supervisor copy = sup;
    { Supervisor dropped = copy; }
    EXPECT_TRUE(alive(pid)) << "other shares keep it running";
  }
  EXPECT_FALSE(proc_stat(pid));
  EXPECT_THAT(own_zombies(), ::testing::IsEmpty());
}

TEST_F(SupervisorRoles, LocalRolesAndConsoleFromTheCheckout) {
  checkout(true, "OPENAI_API_KEY=sk-settings\nCUSTOM=1\n");
  fs::create_directories(tmp / "bin");
  // The fake role stands in for node. With server.js present below, the console is started from
  // its build through this link, not through the dev server.
  fs::create_symlink(fakes::fake_role_bin(), tmp / "bin/node");
  write_file(tmp / "repo/apps/console/.next/standalone/server.js", "// console");
  // Held without answering: zezido is not adopted and moves to the next port.
  HeldPort held(3400);
  ASSERT_TRUE(held.ok());

  auto sup = make();
  ASSERT_OK(sup.start_all());
  EXPECT_TRUE(sup.is_ready());
  EXPECT_EQ(sup.runtime_mode(), "local");

  std::map<std::string, RoleStatus> by_role;
  // These copies keep the pids, which are needed after stop_all(), when the live status no longer
  // has them.
  for (auto& s : sup.status()) by_role[s.role] = s;
  ASSERT_EQ(by_role.size(), 4u);
  EXPECT_EQ(by_role["zezido"].port, 3401);
  EXPECT_EQ(by_role["core"].port, 3300);
  EXPECT_EQ(by_role["gateway"].port, 3200);
  EXPECT_EQ(by_role["console"].port, 3100);
  for (auto& [role, s] : by_role) {
    EXPECT_TRUE(s.healthy) << role;
    EXPECT_TRUE(s.owned) << role;
    EXPECT_TRUE(s.pid) << role;
  }
  EXPECT_EQ(sup.core_url(), "http://127.0.0.1:3300");
  EXPECT_EQ(sup.console_url(), "http://127.0.0.1:3100");
  EXPECT_EQ(sup.gateway_url(), "http://127.0.0.1:3200");

  auto core = as_map(record_of("core", *by_role["core"].pid).env);
  EXPECT_EQ(core["ZEZIDO_URL"], "http://127.0.0.1:3401") << "the port the zezido role really got";
  EXPECT_EQ(core["VELTRANE_URL"], "http://127.0.0.1:3300");
  EXPECT_EQ(core["GATEWAY_URL"], "http://127.0.0.1:3200");
  EXPECT_EQ(core["PATH"], *sup.shell_path());
  EXPECT_EQ(core["VELTRANE_DATA_DIR"], data_dir().string());
  EXPECT_EQ(core["VELTRANE_REPO_ROOT"], (tmp / "repo").string());
  EXPECT_EQ(core["OPENAI_API_KEY"], "sk-settings");
  EXPECT_EQ(core["_VTR_OWNED_AUTH"], "OPENAI_API_KEY");
  EXPECT_EQ(core["CUSTOM"], "1");
  EXPECT_EQ(core["FOO"], "bar") << "the desktop's environment is inherited";
  EXPECT_EQ(as_map(record_of("gateway", *by_role["gateway"].pid).env)["GATEWAY_URL"], "http://127.0.0.1:3200");

  auto console = record_of("console", *by_role["console"].pid);
  EXPECT_EQ(console.argv, (std::vector<std::string>{(tmp / "bin/node").string(),
                                                    (tmp / "repo/apps/console/.next/standalone/server.js").string()}));
  auto console_env = as_map(console.env);
  EXPECT_EQ(console_env["PORT"], "3100");
  EXPECT_EQ(console_env["HOSTNAME"], "127.0.0.1");
  EXPECT_EQ(console_env["NEXT_PUBLIC_GATEWAY_URL"], "http://127.0.0.1:3200");

  sup.stop_all();
  for (auto& [role, s] : by_role) EXPECT_FALSE(proc_stat(static_cast<int>(*s.pid))) << role;
}

TEST_F(SupervisorRoles, LocalConsoleWithoutABuildRunsTheDevServer) {
  checkout(true, "");
  fs::create_directories(tmp / "bin");
  fs::create_symlink(fakes::fake_role_bin(), tmp / "bin/pnpm");
  // Answers only "/": the start goes on after the first phase runs out.
  script("console", {{"paths", {"/"}}});
  // Only the first phase is shortened. The fallback limit stays at 5000 ms, which leaves time for
  // the answer on "/" to count. The elapsed 600 ms show that the first phase ran to its end.
  timing.console_health_limit = milliseconds(600);
  auto sup = make();
  const auto t0 = SteadyClock::now();
  ASSERT_OK(sup.start_all());
  EXPECT_GE(since(t0), milliseconds(600));
  auto st = status_of(sup, "console");
  ASSERT_TRUE(st && st->pid);
  EXPECT_TRUE(st->healthy);
  EXPECT_EQ(record_of("console", *st->pid).argv,
            (std::vector<std::string>{(tmp / "bin/pnpm").string(), "--dir", (tmp / "repo/apps/console").string(), "dev"}));
}

TEST_F(SupervisorRoles, LocalRoleAlreadyRunningIsAdoptedAndLeftRunning) {
  checkout(true, "");
  fs::create_directories(tmp / "bin");
  fs::create_symlink(fakes::fake_role_bin(), tmp / "bin/pnpm");
  // A data folder of its own keeps this process's record apart from those of the roles the
  // supervisor starts.
  fs::create_directories(tmp / "outside");
  process::Command running(fakes::fake_role_bin(),
                           {"--role", "zezido", "--port", "3400", "--data-dir", (tmp / "outside").string()});
  running.set_stdout(process::Stdio::null).set_stderr(process::Stdio::null).new_session();
  auto child = process::spawn(running);
  ASSERT_TRUE(child.ok()) << child.error();
  // Ends the outside process even when an ASSERT leaves the test early. The new session set above
  // gives it its own group, so terminate_group() does not reach the test itself.
  struct Reap {
    process::Child& c;
    ~Reap() { process::terminate_group(c); }
  } reap{*child};
  // It has to answer before the start: a port that is held but silent is not adopted, and the role
  // would move to 3401 instead.
  ASSERT_TRUE(wait_until([] { return http_url_ok("http://127.0.0.1:3400/health"); }, milliseconds(3000)));

  auto sup = make();
  ASSERT_OK(sup.start_all());
  auto st = status_of(sup, "zezido");
  ASSERT_TRUE(st);
  EXPECT_EQ(to_json(*st).dump(), R"({"role":"zezido","port":3400,"healthy":true,"pid":null,"owned":false})");
  sup.stop_all();
  EXPECT_TRUE(alive(child->pid())) << "adopted roles are never stopped";
}

// Roles start one after another, so a core that never answers leaves zezido running and gateway
// without an entry or a record. The core keeps its entry although its check failed.
TEST_F(SupervisorRoles, LocalRoleThatNeverAnswersEndsTheStart) {
  checkout(true, "");
  script("core", {{"health", "never"}});
  timing.role_health_limit = milliseconds(1000);
  auto sup = make();
  EXPECT_EQ(sup.start_all().error(), "core failed health check on port 3300");
  EXPECT_FALSE(sup.is_ready());
  auto zezido = status_of(sup, "zezido");
  ASSERT_TRUE(zezido && zezido->pid);
  EXPECT_TRUE(zezido->healthy) << "roles started before keep running";
  EXPECT_TRUE(status_of(sup, "core"));
  EXPECT_FALSE(status_of(sup, "gateway"));
  EXPECT_THAT(fakes::role_records(data_dir(), "gateway"), ::testing::IsEmpty());
  sup.stop_all();
  EXPECT_FALSE(proc_stat(static_cast<int>(*zezido->pid)));
}

}  // namespace
}  // namespace vtr::supervisor
