#pragma once
// One veltrane-desktop for a black-box suite: started in a scratch home against the fake role
// program or the real bridge runtime, on the web view the run asks for (VELTRANE_TEST_WEBVIEW,
// passed through), driven through its test driver, with its standard error kept in a file and
// shown when the case failed, and stopped one way whatever state the case left it in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/process/process.hpp"
#include "tests/drivers/driver_client.hpp"
#include "tests/drivers/scratch_home.hpp"
#include "tests/fakes/roles/fake_roles.hpp"
#include "tests/support/support.hpp"

namespace vtr::test {

// The bridge program the desktop's supervisor starts.
enum class Bridge { fake_role, runtime };

struct DesktopOptions {
  std::string_view prefix = "vtr-desktop";  // of the scratch folder's name
  Bridge bridge = Bridge::fake_role;
  // How long start-up waits for the bridge's health check; nothing: the program's own limit.
  std::optional<std::chrono::milliseconds> health_limit = std::chrono::milliseconds(3000);
  std::string console = "http://127.0.0.1:1";  // nothing listens there
  std::optional<std::string> gateway = std::nullopt;
  // Keyring items as files in vault() instead of the session's Secret Service.
  bool file_vault = true;
  // The program's source checkout is dir()/checkout (made empty) instead of dir() itself.
  bool own_checkout = false;
};

class DesktopLauncher {
 public:
  using Edit = std::function<void(process::Command&)>;

  // Time limits meant for a loaded two-core machine under the sanitizers; each wait ends as
  // soon as its state holds. A start includes a display connection on the real web view.
  static constexpr std::chrono::seconds kConnectLimit{60};
  static constexpr std::chrono::seconds kStopLimit{30};

  explicit DesktopLauncher(DesktopOptions options = {}) : options_(std::move(options)), dir_(options_.prefix) {
    make_scratch_home(dir_.path());
    if (options_.file_vault) std::filesystem::create_directories(dir_ / "vault");
    if (options_.own_checkout) std::filesystem::create_directories(dir_ / "checkout");
  }
  // Stops the program and, when the case failed, shows what it wrote to its standard error.
  ~DesktopLauncher() {
    stop();
    if (!::testing::Test::HasFailure() || !std::filesystem::exists(stderr_path())) return;
    const std::string err = stderr_text();
    // A sanitizer's report is shown from its first line (up to 64 KiB): its stack tells the fault.
    if (auto at = err.find("ERROR: AddressSanitizer"); at != std::string::npos) {
      at = err.rfind('\n', at);
      const std::size_t from = at == std::string::npos ? 0 : at + 1;
      std::cerr << "the desktop's sanitizer report:\n" << err.substr(from, 65536) << "\n";
      return;
    }
    std::cerr << "the desktop's standard error (last 8 KiB):\n"
              << err.substr(err.size() > 8192 ? err.size() - 8192 : 0) << "\n";
  }
  DesktopLauncher(const DesktopLauncher&) = delete;
  DesktopLauncher& operator=(const DesktopLauncher&) = delete;

  static std::string program() { return std::string(VTR_BIN_DIR) + "/veltrane-desktop"; }
  // Whether this run shows the program on the real web view (the gtk. runs) rather than headless.
  static bool on_gtk() {
    const char* backend = std::getenv("VELTRANE_TEST_WEBVIEW");
    return backend && std::string_view(backend) == "gtk";
  }

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path data() const { return dir_ / "data"; }
  std::filesystem::path vault() const { return dir_ / "vault"; }
  std::string socket() const { return driver_socket(dir_.path()); }
  std::filesystem::path stderr_path() const { return dir_ / "stderr"; }
  // Everything the programs started by this launcher wrote to their standard error.
  std::string stderr_text() const { return read_file(stderr_path()); }

  // The program (run by `wrapper`, a command line such as setpriv ..., when one is given) with
  // `args`, in the scratch home, with the options' bridge, console and gateway and none of the
  // caller's log level or fault switches.
  process::Command command(const std::vector<std::string>& args = {}, const std::vector<std::string>& wrapper = {},
                           const std::string& desktop = program()) const {
    process::Command cmd(wrapper.empty() ? desktop : wrapper.front());
    if (!wrapper.empty()) cmd.args(std::vector<std::string>(wrapper.begin() + 1, wrapper.end())).arg(desktop);
    cmd.args(args);
    in_scratch_home(cmd, dir_.path(), options_.own_checkout ? dir_ / "checkout" : dir_.path())
        .set_env(
            "VELTRANE_TEST_RUNTIME_BIN",
            std::string(VTR_BIN_DIR) + (options_.bridge == Bridge::runtime ? "/veltrane-runtime" : "/vtr-fake-role"))
        .set_env("VELTRANE_TEST_CONSOLE_ORIGIN", options_.console);
    if (options_.health_limit)
      cmd.set_env("VELTRANE_TEST_BRIDGE_HEALTH_LIMIT_MS", std::to_string(options_.health_limit->count()));
    if (options_.gateway) cmd.set_env("VELTRANE_TEST_GATEWAY_ORIGIN", *options_.gateway);
    if (options_.file_vault) cmd.set_env("VELTRANE_TEST_VAULT_DIR", vault().string());
    for (const char* name : {"VELTRANE_LOG", "VELTRANE_TEST_PANIC", "VELTRANE_TEST_FAIL_STEP",
                             "VELTRANE_TEST_FAIL_STDIO_STOP", "VELTRANE_TEST_UPDATE_FAULT"})
      cmd.unset_env(name);
    return cmd;
  }

  // Starts `cmd` (standard error appended to stderr_path()) without a driver connection.
  void spawn(process::Command cmd) {
    stop();
    const int err = ::open(stderr_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    ASSERT_GE(err, 0) << stderr_path();
    cmd.set_stderr(err);
    // The program's own places, wherever the command put them.
    socket_ = cmd.env_value("VELTRANE_DRIVER_SOCKET").value_or(socket());
    data_ = cmd.env_value("VELTRANE_DATA_DIR").value_or(data().string());
    auto child = process::spawn(cmd);
    ::close(err);
    ASSERT_TRUE(child) << child.error();
    app_ = std::move(*child);
  }
  void spawn(const Edit& edit = {}, const std::vector<std::string>& wrapper = {}) { spawn(edited(edit, wrapper)); }

  // spawn() and connect the driver.
  void launch(process::Command cmd) {
    spawn(std::move(cmd));
    if (app_.pid() <= 0) return;
    connect();
  }
  void launch(const Edit& edit = {}) { launch(edited(edit)); }

  // Connects the driver again, to the program that now answers at the socket (a relaunch).
  void connect() {
    client_.reset();
    auto c = webview::driver::Client::connect(socket_, kConnectLimit);
    if (!c) {
      auto st = app_.try_wait();
      FAIL() << "no driver: " << c.error() << "; the program "
             << (st.ok() && *st ? process::describe(**st) : std::string("still runs"));
    }
    client_.emplace(std::move(*c));
  }

  // Another driver connection, for calls made while the first waits for an answer.
  vtr::Result<webview::driver::Client> second_client() const {
    return webview::driver::Client::connect(socket_, kConnectLimit);
  }

  // A page command from `window` (from `url` when given), its failure to answer a test failure.
  webview::driver::Answer invoke(const std::string& window, const std::string& command,
                                 webview::driver::Json args = webview::driver::Json::object(),
                                 std::optional<std::string> url = std::nullopt) {
    auto a = client_->invoke(window, command, std::move(args), std::move(url));
    EXPECT_TRUE(a) << a.error();
    return a ? *a : webview::driver::Answer{};
  }

  // The pid of the supervisor's bridge once it is up, or 0.
  int bridge_pid() {
    int pid = 0;
    wait_until(
        [&] {
          auto status = invoke("main", "backend_status");
          if (status.value.is_array() && !status.value.empty() && status.value[0]["pid"].is_number_integer())
            pid = status.value[0]["pid"].get<int>();
          return pid > 0;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50));
    return pid;
  }

  // Waits until the account's reconnect after start has let the account go (it announces the
  // account status then), so that start-up's own work with the account is over.
  bool account_settled() {
    return wait_until(
        [&] {
          auto events = client_->events();
          if (!events) return false;
          for (const auto& e : *events)
            if (e["event"] == "quorlin-native-auth" && e["window"] == "main" &&
                e["payload"]["state"] != "secure_store_pending")
              return true;
          return false;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50));
  }

  // Lets the driver connection go, so that stop() asks nothing of whatever now answers there.
  void disconnect() { client_.reset(); }
  bool connected() const { return client_.has_value(); }
  webview::driver::Client& client() { return *client_; }
  std::optional<webview::driver::Client>& connection() { return client_; }
  process::Child& child() { return app_; }
  int pid() const { return app_.pid(); }

  // The exit status once the program has ended within `limit`; the driver is let go then.
  std::optional<process::ExitStatus> wait_exit(std::chrono::seconds limit = kStopLimit) {
    auto st = app_.wait_for(process::Clock::now() + limit);
    if (!st || !*st) return std::nullopt;
    client_.reset();
    return **st;
  }

  // Asks the program to exit, ends it when it has not within the limit, and ends the fake
  // bridges that a program that died could not stop.
  void stop() {
    if (client_) (void)client_->run_event("exit_requested", {{"code", 0}});
    client_.reset();
    if (app_.pid() > 0) {
      auto st = app_.wait_for(process::Clock::now() + kStopLimit);
      if (!st || !*st) process::terminate_group(app_);
    }
    // Only the bridges still running; never this process's own group.
    if (data_.empty()) return;
    for (const auto& r : fakes::role_records(data_, "bridge"))
      if (r.pgid > 1 && r.pgid != ::getpgrp() && ::kill(r.pid, 0) == 0) (void)::kill(-r.pgid, SIGKILL);
  }

 private:
  process::Command edited(const Edit& edit, const std::vector<std::string>& wrapper = {}) const {
    auto cmd = command({}, wrapper);
    if (edit) edit(cmd);
    return cmd;
  }

  DesktopOptions options_;
  TempDir dir_;
  std::string socket_;
  std::filesystem::path data_;
  process::Child app_;
  std::optional<webview::driver::Client> client_;
};

}  // namespace vtr::test
