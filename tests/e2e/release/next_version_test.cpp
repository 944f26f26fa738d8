// The program linked with the next version's object instead of the library's, from outside:
// everything it sends its peers or hands on names that version, none the one it was built at.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "tests/e2e/desktop/account_desktop.hpp"
#include "tests/fakes/http/fake_server.hpp"
#include "tests/fakes/update/update_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vtr::test;
using vtr::fakes::RecordedRequest;

constexpr const char* kUpdatePage = "veltrane://localhost/update.html";

// The distinct user agents of the requests that name the desktop's product, in order; the web
// view's and the bridge runtime's own requests name others.
std::string desktop_agents(const std::vector<RecordedRequest>& requests) {
  std::set<std::string> seen;
  for (const auto& r : requests)
    if (auto ua = r.header("user-agent"); ua && ua->starts_with("QuorlinDesktop")) seen.insert(*ua);
  std::string out;
  for (const auto& ua : seen) out += (out.empty() ? "" : ", ") + ua;
  return out;
}

// One variable of a running process's environment; empty when it has none.
std::string env_of(int pid, const std::string& name) {
  const std::string all = read_file("/proc/" + std::to_string(pid) + "/environ");
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    const std::string entry = all.substr(at, end - at);
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

class NextVersion : public AccountDesktop {
 protected:
  void SetUp() override {
    AccountDesktop::SetUp();
    console_.on("GET", "/", vtr::fakes::text_reply(200, "<html><body>console</body></html>", "text/html"));
    fs::copy_file(update_.ca().ca_file(), dir_ / "ca.pem");
    update_.publish(vtr::fakes::UpdateServer::manifest("99.0.0", update_.url("/downloads/x.tar.gz"), key_.sign("x")));
  }

  // The next program, signed in, against the fake console, gateway and release channel; a
  // worker thread panics on purpose so that a crash record is written.
  void launch_next() {
    seed();
    auto cmd = desk_.command({}, {}, std::string(VTR_NEXT_DIR) + "/bin/veltrane-desktop");
    cmd.set_env("VELTRANE_TEST_GATEWAY_ORIGIN", gateway())
        .set_env("VELTRANE_TEST_CONSOLE_ORIGIN", console_.origin())
        .set_env("VELTRANE_TEST_UPDATE_ENDPOINT", update_.endpoint())
        .set_env("VELTRANE_TEST_UPDATE_PUBKEY", key_.public_key_base64())
        .set_env("VELTRANE_TEST_CA_FILE", (dir_ / "ca.pem").string())
        .set_env("VELTRANE_TEST_UPDATE_LAUNCH_DELAY_MS", "3600000")
        .set_env("VELTRANE_TEST_PANIC", "worker");
    desk_.launch(std::move(cmd));
    if (HasFatalFailure()) return;
    client_ = &desk_.client();
    ASSERT_TRUE(wait_auth_state("connected")) << "the saved session did not reconnect";
  }

  // The version in the payload the configuration script hands the console.
  std::string payload_version() {
    std::string script;
    wait_until([&] {
      auto w = client_->window("main");
      if (!w || (*w)["scripts"].empty()) return false;
      script = (*w)["scripts"][0];
      return true;
    });
    std::smatch m;
    if (!std::regex_search(script, m, std::regex(R"(window\.__QUORLIN__ = (\{[^}]*\});)"))) return "no payload: " + script;
    return Json::parse(m[1].str(), nullptr, false).value("version", "");
  }

  std::string crash_record_version() {
    const fs::path queue = desk_.data() / "crash_queue";
    std::string version = "no record";
    wait_until([&] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(queue, ec)) {
        const Json record = Json::parse(read_file(e.path()), nullptr, false);
        if (record.is_object() && record["app_version"].is_string()) version = record["app_version"];
      }
      return version != "no record";
    });
    return version;
  }

  vtr::fakes::FakeHttpServer console_;
  vtr::fakes::UpdateServer update_;
  vtr::fakes::MinisignKey key_;
};

TEST_F(NextVersion, EverySurfaceNamesTheLinkedVersion) {
  launch_next();
  ASSERT_FALSE(HasFatalFailure());
  const std::string next = VTR_NEXT_VERSION;
  ASSERT_NE(next, VTR_VERSION);

  auto checked = client_->invoke("updates", "check_for_update", Json::object(), std::string(kUpdatePage), 60s);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_TRUE(checked->resolved) << checked->error;
  const int bridge = desk_.bridge_pid();
  ASSERT_GT(bridge, 0);

  struct Surface {
    const char* name;
    std::string got, want;
  };
  const Surface surfaces[] = {
      {"the version command", invoke("app_version", Json::object(), std::string(kUpdatePage), "updates").value_json,
       "\"" + next + "\""},
      {"the update check's running version", checked->value.value("current_version", ""), next},
      {"the update check's user agent", desktop_agents(update_.http().requests()), "QuorlinDesktop/" + next},
      {"the gateway's user agent", desktop_agents(gw_.requests()), "QuorlinDesktop/" + next},
      {"the console probe's user agent", desktop_agents(console_.requests()), "QuorlinDesktop/" + next},
      {"the window payload", payload_version(), next},
      {"QUORLIN_VERSION of the bridge", env_of(bridge, "QUORLIN_VERSION"), next},
      {"the crash record", crash_record_version(), next},
  };
  for (const auto& s : surfaces) EXPECT_EQ(s.got, s.want) << s.name;
}

}  // namespace
