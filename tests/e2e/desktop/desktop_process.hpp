#pragma once
// One veltrane-desktop on the headless backend in a scratch home, driven through its test
// driver, for the black-box suites of the shell's commands, crash records and notices.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/process/process.hpp"
#include "tests/drivers/driver_client.hpp"
#include "tests/drivers/scratch_home.hpp"
#include "tests/support/support.hpp"

namespace vtr::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using webview::driver::Json;

// NAME=VALUE pairs of a running process's environment.
inline std::map<std::string, std::string> environ_of(int pid) {
  std::map<std::string, std::string> out;
  std::string raw = vtr::test::read_file("/proc/" + std::to_string(pid) + "/environ");
  for (std::size_t pos = 0; pos < raw.size();) {
    std::size_t end = raw.find('\0', pos);
    if (end == std::string::npos) end = raw.size();
    std::string kv = raw.substr(pos, end - pos);
    auto eq = kv.find('=');
    out[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    pos = end + 1;
  }
  return out;
}

class DesktopProcess {
 public:
  DesktopProcess() : dir_("vtr-desktop-e2e") {
    data_ = dir_ / "data";
    vtr::test::make_scratch_home(dir_.path());
  }
  ~DesktopProcess() { stop(); }

  const fs::path& dir() const { return dir_.path(); }
  const fs::path& data() const { return data_; }
  fs::path stderr_path() const { return dir_ / "stderr"; }
  std::string stderr_text() const { return vtr::test::read_file(stderr_path()); }

  // The program with a scratch home; the fake role program is its bridge unless a test says.
  // A `wrapper` command line (setpriv ...) runs the program.
  vtr::process::Command command(const std::vector<std::string>& wrapper = {}) const {
    const std::string program = std::string(VTR_BIN_DIR) + "/veltrane-desktop";
    vtr::process::Command cmd(wrapper.empty() ? program : wrapper.front());
    if (!wrapper.empty()) cmd.args(std::vector<std::string>(wrapper.begin() + 1, wrapper.end())).arg(program);
    vtr::test::in_scratch_home(cmd, dir_.path(), dir_.path())
        .set_env("VELTRANE_TEST_RUNTIME_BIN", std::string(VTR_BIN_DIR) + "/vtr-fake-role")
        .set_env("VELTRANE_TEST_BRIDGE_HEALTH_LIMIT_MS", "3000")
        .set_env("VELTRANE_TEST_CONSOLE_ORIGIN", "http://127.0.0.1:1")
        .set_env("VELTRANE_TEST_VAULT_DIR", (dir_ / "vault").string())
        .unset_env("VELTRANE_TEST_PANIC")
        .unset_env("VELTRANE_LOG");
    return cmd;
  }

  // Starts the program with its standard error in stderr_path().
  void spawn(const std::function<void(vtr::process::Command&)>& edit = {},
             const std::vector<std::string>& wrapper = {}) {
    auto cmd = command(wrapper);
    if (edit) edit(cmd);
    int err = ::open(stderr_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(err, 0);
    cmd.set_stderr(err);
    auto child = vtr::process::spawn(cmd);
    ::close(err);
    ASSERT_TRUE(child) << child.error();
    app_ = std::move(*child);
  }

  // spawn() and connect the driver.
  void launch(const std::function<void(vtr::process::Command&)>& edit = {}) {
    spawn(edit);
    if (app_.pid() <= 0) return;
    auto c = webview::driver::Client::connect(socket(), 60s);
    ASSERT_TRUE(c) << c.error();
    client_.emplace(std::move(*c));
  }

  webview::driver::Client& client() { return *client_; }

  webview::driver::Answer invoke(const std::string& window, const std::string& command, Json args = Json::object(),
                                 std::optional<std::string> url = std::nullopt) {
    auto a = client_->invoke(window, command, std::move(args), std::move(url));
    EXPECT_TRUE(a) << a.error();
    return a ? *a : webview::driver::Answer{};
  }

  // The pid of the supervisor's bridge once it is up, or 0.
  int bridge_pid() {
    int pid = 0;
    vtr::test::wait_until([&] {
      auto status = invoke("main", "backend_status");
      if (status.value.is_array() && !status.value.empty() && status.value[0]["pid"].is_number_integer())
        pid = status.value[0]["pid"].get<int>();
      return pid > 0;
    }, 30s, 50ms);
    return pid;
  }

  // Waits until the account's reconnect after start has let the account go (it announces the
  // account status then), so that its push to the bridge is over.
  bool account_settled() {
    return vtr::test::wait_until([&] {
      auto events = client_->events();
      if (!events) return false;
      for (const auto& e : *events)
        if (e["event"] == "quorlin-native-auth" && e["window"] == "main" &&
            e["payload"]["state"] != "secure_store_pending")
          return true;
      return false;
    }, 30s, 50ms);
  }

  // The exit status once the program has ended within `limit`.
  std::optional<vtr::process::ExitStatus> wait_exit(std::chrono::seconds limit = 30s) {
    auto st = app_.wait_for(vtr::process::Clock::now() + limit);
    if (!st || !*st) return std::nullopt;
    client_.reset();
    return **st;
  }

  void stop() {
    if (client_) (void)client_->run_event("exit_requested", {{"code", 0}});
    client_.reset();
    if (app_.pid() > 0 && !exited_) {
      auto st = app_.wait_for(vtr::process::Clock::now() + 30s);
      if (!st || !*st) vtr::process::terminate_group(app_);
    }
    exited_ = true;
    // A program that died (a crash case) leaves its bridge to stop by itself; the fake one does not.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_, ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("fake-role-bridge-", 0) != 0) continue;
      auto j = Json::parse(vtr::test::read_file(e.path()), nullptr, false);
      const int pgid = j.is_object() ? j.value("pgid", 0) : 0;
      if (pgid > 1 && pgid != ::getpgrp()) (void)::kill(-pgid, SIGKILL);
    }
  }

 private:
  std::string socket() const { return (dir_ / "driver.sock").string(); }

  vtr::test::TempDir dir_;
  fs::path data_;
  vtr::process::Child app_;
  std::optional<webview::driver::Client> client_;
  bool exited_ = false;
};

}  // namespace vtr::e2e
