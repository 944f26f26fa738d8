#pragma once
// One veltrane-runtime for a black-box suite: started on a port of its own choosing with the
// data folder, environment and wrapper the suite describes, found at the port its log line
// announces, and stopped the orderly way or killed as a crash would.
#include <fcntl.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/process/process.hpp"
#include "common/result/result.hpp"
#include "tests/support/support.hpp"

namespace vtr::test {

// How a bridge starts; command() is the command line it gets, without its standard error.
struct BridgeCommand {
  std::filesystem::path data;  // its --data-dir, made by the caller
  std::filesystem::path log;   // its standard error, written afresh at each start
  // A command line the program runs under (setpriv ..., strace ...), when one is given.
  std::vector<std::string> wrapper;
  // Only `env` then, none of this process's environment.
  bool clean_env = false;
  // Applied in order; nothing unsets the name.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::string program = std::string(VTR_BIN_DIR) + "/veltrane-runtime";

  process::Command command() const {
    process::Command cmd(wrapper.empty() ? program : wrapper.front());
    if (!wrapper.empty()) cmd.args(std::vector<std::string>(wrapper.begin() + 1, wrapper.end())).arg(program);
    cmd.args({"--port", "0", "--data-dir", data.string()});
    if (clean_env) cmd.clear_env();
    for (const auto& [name, value] : env) {
      if (value) {
        cmd.set_env(name, *value);
      } else {
        cmd.unset_env(name);
      }
    }
    return cmd.set_stdin(process::Stdio::null).set_stdout(process::Stdio::null);
  }
};

class BridgeLauncher {
 public:
  // Limits meant for a loaded machine under the sanitizers; each wait ends once its state holds.
  static constexpr std::chrono::seconds kListenLimit{30};
  static constexpr std::chrono::seconds kStopLimit{30};
  static constexpr std::string_view kListening = "bridge listening on http://127.0.0.1:";

  BridgeLauncher() = default;
  ~BridgeLauncher() { stop(); }
  BridgeLauncher(const BridgeLauncher&) = delete;
  BridgeLauncher& operator=(const BridgeLauncher&) = delete;

  // Starts the bridge (ending one still running) and waits until it listens; the error holds
  // its log when it did not come up.
  vtr::Status start(const BridgeCommand& how) {
    kill();
    log_ = how.log;
    auto err_file = process::open_cloexec(log_.string(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!err_file) return vtr::err(err_file.error());
    auto cmd = how.command();
    cmd.set_stderr(err_file->get());
    auto child = process::spawn(cmd);
    if (!child) return vtr::err(child.error());
    child_ = std::move(*child);
    int port = 0;
    wait_until(
        [&] {
          port = announced_port();
          if (port > 0) return true;
          auto exited = child_->has_exited();
          return exited && *exited;
        },
        kListenLimit, std::chrono::milliseconds(20));
    if (port <= 0) return vtr::err("the bridge did not start:\n" + log());
    port_ = port;
    return {};
  }

  // SIGTERM and up to `grace` for the orderly stop (which closes what the bridge started),
  // SIGKILL after; the exit status when it ended within the grace.
  std::optional<process::ExitStatus> stop(std::chrono::seconds grace = kStopLimit) {
    if (!child_) return std::nullopt;
    (void)child_->signal(SIGTERM);
    auto status = child_->wait_for(process::Clock::now() + grace);
    std::optional<process::ExitStatus> out;
    if (status && *status) out = **status;
    forget();
    return out;
  }

  // Ends the bridge at once, as a crash would.
  void kill() {
    if (child_) forget();
  }

  bool running() {
    if (!child_) return false;
    auto exited = child_->has_exited();
    return exited && !*exited;
  }
  // 0 while no bridge runs.
  int pid() const { return child_ ? child_->pid() : 0; }
  int port() const { return port_; }
  // What the last bridge started wrote to its standard error.
  std::string log() const { return read_file(log_); }

 private:
  // The port of a complete listening line, or 0.
  int announced_port() const {
    const std::string text = log();
    const auto at = text.find(kListening);
    if (at == std::string::npos || text.find('\n', at) == std::string::npos) return 0;
    const char* from = text.data() + at + kListening.size();
    int port = 0;
    std::from_chars(from, text.data() + text.size(), port);
    return port;
  }

  // SIGKILL (nothing when it already ended) and reaped.
  void forget() {
    (void)child_->kill();
    (void)child_->wait();
    child_.reset();
    port_ = 0;
  }

  std::filesystem::path log_;
  std::optional<process::Child> child_;
  int port_ = 0;
};

}  // namespace vtr::test
