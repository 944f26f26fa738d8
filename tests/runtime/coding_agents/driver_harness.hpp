#pragma once
// Runs the test-only agents driver as a child with the environment a case gives it, and talks
// JSON lines with it.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json/json.hpp"
#include "common/process/process.hpp"
#include "tests/support/support.hpp"

namespace vtr::test {

using Json = nlohmann::ordered_json;
using EnvVars = std::map<std::string, std::string>;

class AgentsDriver {
 public:
  // `env` is the driver's whole environment, over a PATH of /usr/bin:/bin and HOME in a scratch folder.
  explicit AgentsDriver(const EnvVars& env = {}, std::string program = VTR_BIN_DIR "/vtr-agents-driver")
      : scratch_("vtr-agents-driver") {
    vtr::process::Command cmd(std::move(program));
    cmd.clear_env();
    cmd.set_env("PATH", "/usr/bin:/bin");
    cmd.set_env("HOME", scratch_.str());
    for (const auto& [k, v] : env) cmd.set_env(k, v);
    stderr_path_ = scratch_ / "driver.err";
    auto err = vtr::process::open_cloexec(stderr_path_.string(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    cmd.set_stdin(vtr::process::Stdio::pipe).set_stdout(vtr::process::Stdio::pipe).set_stderr(err->get());
    child_ = vtr::process::spawn(cmd).value();
    in_ = child_.take_stdin();
    out_ = child_.take_stdout();
  }
  ~AgentsDriver() { close(); }
  AgentsDriver(const AgentsDriver&) = delete;
  AgentsDriver& operator=(const AgentsDriver&) = delete;

  void send(const Json& cmd) {
    std::string line = vtr::json::dump(cmd, vtr::json::compact()) + "\n";
    if (!vtr::process::write_all(in_.get(), line)) throw std::runtime_error("the driver is gone");
  }

  // The next line the driver prints; throws when none comes within `limit`.
  Json next(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return Json::parse(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("no answer from the driver in time; stderr: " + stderr_text());
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n == 0) throw std::runtime_error("the driver ended; stderr: " + stderr_text());
      if (n > 0) buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Sends one command and returns its answer; the events printed before it go to `events`.
  Json call(const Json& cmd, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    send(cmd);
    events.clear();
    while (true) {
      Json line = next(limit);
      if (line.contains("live_event")) {
        events.push_back(line["live_event"]);
        continue;
      }
      return line;
    }
  }

  // Ends the driver (its input closed) and waits for it.
  void close() {
    if (closed_) return;
    closed_ = true;
    in_.reset();
    if (!child_.wait_for(std::chrono::steady_clock::now() + std::chrono::seconds(20)).value_or(std::nullopt)) {
      (void)child_.kill();
      (void)child_.wait();
    }
  }

  std::string stderr_text() const { return read_file(stderr_path_); }
  const TempDir& scratch() const { return scratch_; }

  std::vector<Json> events;

 private:
  TempDir scratch_;
  std::filesystem::path stderr_path_;
  vtr::process::Child child_;
  vtr::process::Fd in_, out_;
  std::string buf_;
  bool closed_ = false;
};

}  // namespace vtr::test
