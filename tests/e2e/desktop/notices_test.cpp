// Desktop notices end to end: the real desktop and bridge runtime, a fake gateway, and the
// session pushed to the bridge the way the account module pushes it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <ctime>

#include "tests/drivers/desktop_launcher.hpp"
#include "tests/fakes/dbus/notification_server.hpp"
#include "tests/fakes/gateway/fake_gateway.hpp"
#include "tests/fakes/http/answering_proxy.hpp"
#include "tests/fakes/roles/fake_roles.hpp"

namespace {

namespace fs = std::filesystem;
using vtr::test::DesktopLauncher;
using webview::driver::Json;
using vtr::fakes::FakeGateway;
using namespace std::chrono_literals;

// Keeps the order in which the gateway recorded the requests, so index 0 is the earliest one to
// this path. The whole path has to match because kList is the beginning of kAck: a prefix match
// would count acknowledgements as polls.
std::vector<vtr::fakes::RecordedRequest> requests_to(const FakeGateway& gw, const std::string& path) {
  std::vector<vtr::fakes::RecordedRequest> out;
  for (auto& r : gw.requests())
    if (r.path == path) out.push_back(r);
  return out;
}

class Notices : public ::testing::Test {
 protected:
  static constexpr const char* kList = "/api/desktop/notices";
  static constexpr const char* kAck = "/api/desktop/notices/ack";

  void launch_with_real_bridge() {
    gateway_.accept_token("tok-1", {"usr_1", "dev_1"});
    gateway_.on_ack(vtr::fakes::json_reply(200, {{"ok", true}}));
    // The bridge's 30 s health limit has to stay below the 60 s wait for backend_ready further
    // down, or that wait could end before the supervisor has decided. The proxy variables go in as
    // well, so that proxy_ can record what is sent through it.
    desk_.launch([&](vtr::process::Command& c) {
      c.set_env("VELTRANE_TEST_RUNTIME_BIN", std::string(VTR_BIN_DIR) + "/veltrane-runtime")
          .set_env("VELTRANE_TEST_BRIDGE_HEALTH_LIMIT_MS", "30000")
          .set_env("VELTRANE_TEST_GATEWAY_ORIGIN", gateway_.origin())
          .set_env("VELTRANE_TEST_NOTICES_PERIOD_MS", "150");
      for (const auto& [name, value] : proxy_.environment()) c.set_env(name, value);
    });
    // The supervisor is ready once the bridge is healthy, or when it gives up on it after 30 s.
    ASSERT_TRUE(vtr::test::wait_until([&] { return desk_.invoke("main", "backend_ready").value == true; }, 60s, 50ms));
    ASSERT_TRUE(desk_.account_settled()) << "no reconnect after start";
    int pid = desk_.bridge_pid();
    ASSERT_GT(pid, 0);
    // The test does not choose the port or the native token. It reads both from the environment of
    // the running bridge process, which is why the pid is checked first.
    auto env = vtr::test::environ_of(pid);
    httplib::Client bridge("127.0.0.1", std::stoi(env["BRIDGE_PORT"]));
    // The bridge checks the session at the gateway before it answers.
    bridge.set_read_timeout(30, 0);
    // Token, account and device are the ones gateway_ was told to accept above, because the
    // gateway is asked about them. The expiry is in Unix seconds, ten minutes ahead.
    Json session = {{"access_token", "tok-1"},
                    {"account_id", "usr_1"},
                    {"device_id", "dev_1"},
                    {"expires_at", static_cast<double>(std::time(nullptr) + 600)}};
    auto pushed = bridge.Post("/native/session", {{"x-native-token", env["BRIDGE_NATIVE_TOKEN"]}}, session.dump(),
                              "application/json");
    ASSERT_TRUE(pushed);
    ASSERT_EQ(pushed->status, 200) << pushed->body;
  }

  std::size_t count(const char* path) const { return requests_to(gateway_, path).size(); }
  // Waits until `n` more polls than `since` have reached the gateway.
  bool polls_after(std::size_t since, std::size_t n) {
    // The caller fixes `since` before the wait begins, so with 7 polls counted and n = 2 this
    // holds at the ninth. False means that 30 s passed first.
    return vtr::test::wait_until([&] { return count(kList) >= since + n; }, 30s, 20ms);
  }

  // The order matters: notices_ is built from desk_.dir(), and destruction runs backwards, so the
  // gateway and the proxy outlive the desktop launcher.
  FakeGateway gateway_;
  vtr::fakes::AnsweringProxy proxy_;
  DesktopLauncher desk_{{.prefix = "vtr-desktop-e2e"}};
  vtr::fakes::NotificationServer notices_{desk_.dir()};
};

TEST_F(Notices, ShownAcknowledgedAndSplitIntoAcceptedAcks) {
  // Only n1 has a usable id: the other entries have a number for an id, are no object, or have an
  // empty id. All four are still shown, but n1 alone is acknowledged.
  gateway_.on_notices(vtr::fakes::json_reply(
      200, Json::parse(R"({"notices":[{"id":"n1","title":"T","body":"B"},{"id":7},"x",{"id":""}]})")));
  launch_with_real_bridge();

  ASSERT_TRUE(vtr::test::wait_until([&] { return count(kAck) >= 1; }, 30s, 20ms));
  EXPECT_EQ(requests_to(gateway_, kAck)[0].body, R"({"ids":["n1"]})");
  auto shown = desk_.client().notifications();
  ASSERT_TRUE(shown) << shown.error();
  // Later polls may get the same answer and add more notices, so only the first four are compared.
  // An entry without a title is shown as Quorlin with an empty body.
  ASSERT_GE(shown->size(), 4u);
  EXPECT_EQ(Json(std::vector<Json>(shown->begin(), shown->begin() + 4)),
            Json::parse(R"([{"title":"T","body":"B"},{"title":"Quorlin","body":""},
                            {"title":"Quorlin","body":""},{"title":"Quorlin","body":""}])"));

  // 25 ids do not fit into one acknowledgement of 20, so m0 to m19 go in the first request and m20
  // to m24 in the second.
  Json many = Json::array();
  for (int i = 0; i < 25; ++i) many.push_back({{"id", "m" + std::to_string(i)}, {"title", "t"}, {"body", "b"}});
  gateway_.on_notices(vtr::fakes::json_reply(200, {{"notices", many}}));
  std::vector<std::string> acks;
  ASSERT_TRUE(vtr::test::wait_until([&] {
    // The request list is read from its start on each try, so without the clear one
    // acknowledgement seen twice would pass for two. Collecting starts at the request with m0,
    // which skips late ones for n1.
    acks.clear();
    bool seen = false;
    for (const auto& r : requests_to(gateway_, kAck)) {
      seen = seen || r.body.find("\"m0\"") != std::string::npos;
      if (seen) acks.push_back(r.body);
    }
    return acks.size() >= 2;
  }, 30s, 20ms));
  Json first = Json::parse(acks[0]), second = Json::parse(acks[1]);
  ASSERT_EQ(first["ids"].size(), 20u);
  EXPECT_EQ(first["ids"][0], "m0");
  EXPECT_EQ(first["ids"][19], "m19");
  EXPECT_EQ(second, Json::parse(R"({"ids":["m20","m21","m22","m23","m24"]})"));

  // Nothing to acknowledge: an empty list, a failing gateway.
  const vtr::fakes::Reply quiet[] = {vtr::fakes::json_reply(200, {{"notices", Json::array()}}),
                                     vtr::fakes::json_reply(500, {{"error", "down"}})};
  for (const auto& reply : quiet) {
    gateway_.on_notices(reply);
    // From 40 polls this wait runs to 42, which uses up a poll that began with the old answer. The
    // acknowledgements are counted after that, and three further polls must leave the number
    // unchanged.
    ASSERT_TRUE(polls_after(count(kList), 2));  // the poll under way may still use the old answer
    std::size_t acked = count(kAck);
    ASSERT_TRUE(polls_after(count(kList), 3));
    EXPECT_EQ(count(kAck), acked) << reply.status;
  }
  for (const auto& r : proxy_.requests())
    EXPECT_FALSE(r.header("x-native-token")) << "a proxy saw the native token: " << r.to_json().dump();
  for (const auto& r : proxy_.loopback_requests()) ADD_FAILURE() << "through the proxy: " << r.to_json().dump();
}

TEST_F(Notices, NoRequestUntilTheSupervisorIsReady) {
  // A bridge that never becomes healthy keeps the supervisor waiting for 1.5 s.
  fs::create_directories(desk_.data());
  // The script has to be on disk before the launch starts the bridge. With log_requests the fake
  // leaves one requested path per line, read back below in order of arrival.
  vtr::fakes::write_role_script(desk_.data(), "bridge", {{"health", "never"}, {"log_requests", true}});
  desk_.launch([](vtr::process::Command& c) {
    // At one poll per 50 ms about 30 would fit into the 1.5 s, so a poller that did not wait would
    // show up before the last health probe.
    c.set_env("VELTRANE_TEST_BRIDGE_HEALTH_LIMIT_MS", "1500").set_env("VELTRANE_TEST_NOTICES_PERIOD_MS", "50");
  });
  const fs::path log = desk_.data() / "fake-role-bridge-requests.log";
  ASSERT_TRUE(vtr::test::wait_until(
      [&] { return vtr::test::read_file(log).find("/native/notices") != std::string::npos; }, 30s, 20ms));
  std::istringstream in(vtr::test::read_file(log));
  std::vector<std::string> paths;
  for (std::string line; std::getline(in, line);) paths.push_back(line);
  auto last_health = std::find(paths.rbegin(), paths.rend(), "/health");
  auto first_notices = std::find(paths.begin(), paths.end(), "/native/notices");
  // Without a probe in the log the index below would be -1, and a notices request at any place
  // would pass.
  ASSERT_NE(last_health, paths.rend());
  // The right side turns the reverse iterator into a forward index. For /health, /health,
  // /native/notices it is 3 - 1 - 1 = 1, and the first notices request at index 2 lies after it.
  EXPECT_GT(first_notices - paths.begin(), paths.rend() - last_health - 1)
      << "a notices request came while the supervisor waited for the bridge";
}

// The supervisor's probes go to the bridge itself: a proxy that answers 200 to everything does
// not make a bridge that never becomes healthy look healthy.
TEST_F(Notices, AProxyInTheEnvironmentDoesNotAnswerTheHealthProbes) {
  fs::create_directories(desk_.data());
  vtr::fakes::write_role_script(desk_.data(), "bridge", {{"health", "never"}, {"log_requests", true}});
  desk_.launch([&](vtr::process::Command& c) {
    c.set_env("VELTRANE_TEST_BRIDGE_HEALTH_LIMIT_MS", "1500");
    for (const auto& [name, value] : proxy_.environment()) c.set_env(name, value);
  });
  // Ready once the start has given up on the bridge's health.
  ASSERT_TRUE(vtr::test::wait_until([&] { return desk_.invoke("main", "backend_ready").value == true; }, 60s, 50ms));
  auto roles = desk_.invoke("main", "backend_status").value;
  ASSERT_TRUE(roles.is_array() && roles.size() == 1) << roles.dump();
  EXPECT_EQ(roles[0]["role"], "bridge");
  // The proxy answers 200, so a healthy bridge here would mean that the probes had gone through
  // it. The log checked next shows that they reached the bridge.
  EXPECT_EQ(roles[0]["healthy"], false);
  EXPECT_NE(vtr::test::read_file(desk_.data() / "fake-role-bridge-requests.log").find("/health"), std::string::npos);
  for (const auto& r : proxy_.loopback_requests()) ADD_FAILURE() << "through the proxy: " << r.to_json().dump();
}

}  // namespace
