#pragma once
// Runs the built veltrane-runtime against a fake gateway and talks to it over HTTP.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/process/process.hpp"

namespace bridge_blackbox {

namespace fs = std::filesystem;

inline constexpr const char* kBridgeToken = "bridge-token-for-tests";
inline constexpr const char* kNativeToken = "native-token-for-tests-0123456789abcdef";

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  // The route failure's code, or "".
  std::string code() const {
    auto j = json();
    auto p = nlohmann::json::json_pointer("/detail/error/code");
    return j.is_object() && j.contains(p) && j[p].is_string() ? j[p].get<std::string>() : "";
  }
};

class TempFolder {
 public:
  TempFolder() {
    std::string t = (fs::temp_directory_path() / "vtr-routes-XXXXXX").string();
    if (::mkdtemp(t.data())) path_ = t;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class Runtime {
 public:
  Runtime(fs::path data, std::string gateway, bool native_owned = true)
      : data_(std::move(data)), gateway_(std::move(gateway)), native_owned_(native_owned) {}
  ~Runtime() { kill(); }

  // Starts the program and waits until it listens; false with the log in `error` otherwise.
  bool start(std::string& error) {
    fs::create_directories(data_);
    log_ = data_.parent_path() / ("runtime-" + std::to_string(++starts_) + ".log");
    int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    vtr::process::Command cmd(std::string(VTR_BIN_DIR) + "/veltrane-runtime",
                              {"--port", "0", "--data-dir", data_.string()});
    cmd.set_env("GATEWAY_URL", gateway_)
        .set_env("BRIDGE_TOKEN", kBridgeToken)
        .set_env("BRIDGE_NATIVE_TOKEN", kNativeToken)
        .set_env("VELTRANE_LOG", "desktop_runtime.bridge=info")
        .set_stdin(vtr::process::Stdio::null)
        .set_stdout(vtr::process::Stdio::null)
        .set_stderr(fd);
    if (native_owned_) {
      cmd.set_env("BRIDGE_AUTH_OWNER", "native");
    } else {
      cmd.unset_env("BRIDGE_AUTH_OWNER");
    }
    auto child = vtr::process::spawn(cmd);
    ::close(fd);
    if (!child) {
      error = child.error();
      return false;
    }
    child_ = std::move(*child);
    const std::string marker = "bridge listening on http://127.0.0.1:";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string text = log();
      if (auto at = text.find(marker); at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port_ = std::stoi(text.substr(at + marker.size()));
        return true;
      }
      if (auto exited = child_->has_exited(); exited && *exited) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error = "the bridge did not start:\n" + log();
    return false;
  }

  int port() const { return port_; }
  pid_t pid() const { return child_ ? child_->pid() : 0; }
  bool running() {
    if (!child_) return false;
    auto exited = child_->has_exited();
    return exited && !*exited;
  }

  void kill() {
    if (!child_) return;
    (void)child_->kill();
    (void)child_->wait();
    child_.reset();
  }

  std::string log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  Answer native(const std::string& method, const std::string& path, const std::optional<std::string>& body = {}) {
    return send(method, path, body, {{"x-native-token", kNativeToken}});
  }
  Answer bridge(const std::string& method, const std::string& path, const std::optional<std::string>& body = {},
                httplib::Headers headers = {}) {
    headers.emplace("x-bridge-token", kBridgeToken);
    return send(method, path, body, std::move(headers));
  }

  Answer send(const std::string& method, const std::string& path, const std::optional<std::string>& body,
              httplib::Headers headers) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = std::move(headers);
    if (body) {
      req.body = *body;
      req.set_header("Content-Type", "application/json");
    }
    auto res = client.send(req);
    if (!res) return Answer{};
    return Answer{res->status, res->body};
  }

 private:
  fs::path data_;
  std::string gateway_;
  bool native_owned_;
  fs::path log_;
  int starts_ = 0;
  int port_ = 0;
  std::optional<vtr::process::Child> child_;
};

}  // namespace bridge_blackbox
