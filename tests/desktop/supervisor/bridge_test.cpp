// The hosted start against the real bridge runtime program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "common/http/http.hpp"
#include "desktop/supervisor/commands.hpp"
#include "desktop/supervisor/supervisor.hpp"
#include "tests/desktop/supervisor/proc_support.hpp"
#include "tests/desktop/supervisor/test_support.hpp"

namespace vtr::supervisor {
namespace {

using namespace vtr::supervisor::testing;
using Env = std::vector<std::pair<std::string, std::string>>;
using std::chrono::milliseconds;

// Runs the real runtime program on the fixed ports 3500 and 3501, so these tests cannot share a
// machine with another user of those ports.
class SupervisorBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(runtime_bin())) << runtime_bin();
    // A port taken by something else would move the bridge and fail the tests for a reason of its
    // own, so this stops them early with a clear message.
    for (std::uint16_t p : {3500, 3501}) ASSERT_TRUE(port_free(p)) << "port " << p << " is in use outside this test";
    make_checkout(tmp / "repo", false);
    fs::create_directories(tmp / "data");
  }

  static fs::path runtime_bin() { return fs::path(VTR_BIN_DIR) / "veltrane-runtime"; }

  // The supervisor sees this made-up context in place of the test's own environment. The API key
  // and the native token in it are there to show what the child does not inherit.
  Supervisor make() {
    Options o;
    ProcessContext ctx;
    ctx.executable = "/nonexistent/bin/veltrane-desktop";
    ctx.environment = {{"HOME", (tmp / "home").string()}, {"USER", "tester"},
                       {"VELTRANE_REPO_ROOT", (tmp / "repo").string()}, {"LC_ALL", "C"},
                       {"ANTHROPIC_API_KEY", "sk-process"}, {"BRIDGE_NATIVE_TOKEN", "from-process"}};
    ctx.home = (tmp / "home").string();
    o.context = ctx;
    o.shell_path_query.emplace("/usr/bin:/bin");
    return Supervisor::create(runtime_bin(), tmp / "data", tmp / "res", o);
  }

  // A failed request is recorded as a test failure and yields an empty response, so the caller can
  // go on without checking.
  static http::Response get(const std::string& url, const http::Headers& headers = {}) {
    http::Request req;
    req.url = url;
    req.headers = headers;
    req.timeout = milliseconds(3000);
    auto got = http::Client().send(req);
    EXPECT_TRUE(got.ok()) << url;
    return got.ok() ? *got : http::Response{};
  }

  TempDir tmp;
};

TEST_F(SupervisorBridge, StartsHealthyWithItsContractEnvironmentAndStops) {
  auto sup = make();
  const auto t0 = std::chrono::steady_clock::now();
  auto started = sup.start_all();
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(5000));

  auto list = sup.status();
  ASSERT_EQ(list.size(), 1u);
  // The pid is read from the optional on the next line and then used to look up the child in
  // /proc.
  ASSERT_TRUE(list[0].pid);
  const int pid = static_cast<int>(*list[0].pid);
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(commands::backend_status(sup).dump(),
            R"([{"role":"bridge","port":3500,"healthy":true,"pid":)" + std::to_string(pid) + R"(,"owned":true}])");
  EXPECT_EQ(commands::backend_ready(sup), true);

  const std::string token = sup.bridge_token(), native = sup.native_bridge_token();
  // The bridge token is "br_" and 64 hex digits, 67 characters in all; the native token is 64 hex
  // digits with no prefix.
  EXPECT_TRUE(std::regex_match(token, std::regex("^br_[0-9a-f]{64}$"))) << token;
  EXPECT_TRUE(std::regex_match(native, std::regex("^[0-9a-f]{64}$"))) << native;
  // The list is compared whole and in order, so an extra variable fails too. The context's
  // ANTHROPIC_API_KEY and VELTRANE_REPO_ROOT must be absent, and BRIDGE_NATIVE_TOKEN must hold the
  // supervisor's token instead of "from-process".
  EXPECT_EQ(proc_environ(pid), (Env{{"HOME", (tmp / "home").string()},
                                    {"USER", "tester"},
                                    {"LC_ALL", "C"},
                                    {"PATH", *sup.shell_path()},
                                    {"VELTRANE_DATA_DIR", (tmp / "data").string()},
                                    {"QUORLIN_MODE", "hosted"},
                                    {"QUORLIN_NATIVE_BROWSER_ENABLED", "1"},
                                    {"QUORLIN_VERSION", "0.1.47"},
                                    {"BRIDGE_TOKEN", token},
                                    {"ZEZIDO_URL", "http://127.0.0.1:3400"},
                                    {"VELTRANE_URL", "http://127.0.0.1:3300"},
                                    {"BRIDGE_PORT", "3500"},
                                    {"BRIDGE_AUTH_OWNER", "native"},
                                    {"BRIDGE_NATIVE_TOKEN", native},
                                    {"GATEWAY_URL", hosted_gateway_origin()}}));

  // The bridge took the native token it was handed: with it a native route passes the token
  // check and refuses only for want of a device session.
  const std::string notices = sup.bridge_url() + "/native/notices";
  EXPECT_THAT(get(notices).body, ::testing::HasSubstr("native_auth_required"));
  auto with_token = get(notices, {{"x-native-token", native}});
  // The request is still refused, so the status cannot show that the token was accepted; the
  // missing "native_auth_required" in the body does.
  EXPECT_EQ(with_token.status, 401);
  EXPECT_THAT(with_token.body, ::testing::Not(::testing::HasSubstr("native_auth_required")));

  const auto t1 = std::chrono::steady_clock::now();
  sup.stop_all();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, milliseconds(2500));
  // A zombie still has its entry in /proc, so finding none means the child was waited for and not
  // merely killed.
  EXPECT_FALSE(proc_stat(pid)) << "the child is reaped";
  EXPECT_THAT(own_zombies(), ::testing::IsEmpty());
  EXPECT_FALSE(http_url_ok("http://127.0.0.1:3500/health"));
}

TEST_F(SupervisorBridge, TakenPortMovesItToTheNextFree) {
  // The socket has to stay open for the whole test. It is taken after SetUp, which insists that
  // both ports are free.
  HeldPort held(3500);
  ASSERT_TRUE(held.ok());
  auto sup = make();
  auto started = sup.start_all();
  ASSERT_TRUE(started.ok()) << started.error();
  // The address handed out must follow the move, or callers would talk to the socket held on 3500.
  EXPECT_EQ(sup.bridge_url(), "http://127.0.0.1:3501");
  auto list = sup.status();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].port, 3501);
  EXPECT_TRUE(list[0].healthy);
}

}  // namespace
}  // namespace vtr::supervisor
