#pragma once
// Runs the built veltrane-runtime against a fake gateway and talks to it over HTTP.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/drivers/bridge_launcher.hpp"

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

// HTTP to the bridge at `port`: one request on a fresh connection, nothing when unanswered.
inline Answer send_to(int port, const std::string& method, const std::string& path,
                      const std::optional<std::string>& body, httplib::Headers headers,
                      std::chrono::seconds read_limit) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(read_limit);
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

class Runtime {
 public:
  Runtime(fs::path data, std::string gateway, bool native_owned = true)
      : data_(std::move(data)), gateway_(std::move(gateway)), native_owned_(native_owned) {}
  ~Runtime() { kill(); }

  // Starts the program and waits until it listens; false with the log in `error` otherwise.
  bool start(std::string& error) {
    fs::create_directories(data_);
    vtr::test::BridgeCommand how;
    how.data = data_;
    how.log = data_.parent_path() / ("runtime-" + std::to_string(++starts_) + ".log");
    how.env = {{"GATEWAY_URL", gateway_},
               {"BRIDGE_TOKEN", kBridgeToken},
               {"BRIDGE_NATIVE_TOKEN", kNativeToken},
               {"VELTRANE_LOG", "desktop_runtime.bridge=info"},
               {"BRIDGE_AUTH_OWNER", native_owned_ ? std::optional<std::string>("native") : std::nullopt}};
    auto started = launcher_.start(how);
    if (!started) error = started.error();
    return started.ok();
  }

  int port() const { return launcher_.port(); }
  pid_t pid() const { return launcher_.pid(); }
  bool running() { return launcher_.running(); }
  void kill() { launcher_.kill(); }
  std::string log() const { return launcher_.log(); }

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
    return send_to(port(), method, path, body, std::move(headers), std::chrono::seconds(30));
  }

 private:
  fs::path data_;
  std::string gateway_;
  bool native_owned_;
  int starts_ = 0;
  vtr::test::BridgeLauncher launcher_;
};

}  // namespace bridge_blackbox
