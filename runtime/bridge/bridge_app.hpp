#pragma once
// The loopback bridge application: start checks, the session, the gateway client, the
// middleware and the route table.
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/webview/app_origin.hpp"
#include "runtime/bridge/crash_report.hpp"
#include "runtime/bridge/gateway_client.hpp"
#include "runtime/bridge/http_app.hpp"
#include "runtime/bridge/session.hpp"
#include "runtime/bridge/settings.hpp"

namespace vtr::bridge {

inline constexpr std::string_view kAppTitle = "Quorlin Local Bridge";
inline constexpr std::string_view kAppVersion = "0.2.0";

// Exact texts a request's Origin may have.
inline constexpr std::array<std::string_view, 6> kAllowedOrigins = {
    webview::origin::kCustomOrigin, webview::origin::kHttpOrigin, "http://127.0.0.1:3100",
    "http://localhost:3100",        kHostedConsoleOrigin,         kStagingConsoleOrigin};

// A refused start; the text is the code.
class StartRefusal : public crash_report::TracedError {
 public:
  using TracedError::TracedError;
};

struct BridgeSettings {
  std::string bridge_token;
  bool native_owned = false;
  std::string native_token;
  std::string gateway;  // validated origin
};

// The gateway origin from the hosted settings, or the refusal code.
vtr::Result<std::string> validate_gateway_origin(std::string_view configured);

class BridgeApp {
 public:
  BridgeApp(BridgeSettings settings, Transport transport, Clock clock);
  BridgeApp(const BridgeApp&) = delete;
  BridgeApp& operator=(const BridgeApp&) = delete;

  const BridgeSettings& settings() const { return settings_; }
  BridgeSession& session() { return session_; }
  const GatewayClient& gateway() const { return gateway_; }
  HttpApp& http() { return http_; }
  double now() const { return clock_(); }

  // POST to a device-token endpoint without a bearer; the reply object, or a RouteError
  // ("gateway_unreachable", "device_authentication_failed", "invalid_device_token_response").
  nlohmann::json token_request(std::string_view path, const nlohmann::json& body);
  // The access token to use now, or a RouteError.
  std::string access_token();

  // Steps of the orderly stop, run in the order added.
  void add_shutdown_step(std::function<void()> step);
  void shutdown();

 private:
  BridgeSettings settings_;
  Clock clock_;
  BridgeSession session_;
  GatewayClient gateway_;
  HttpApp http_;
  std::mutex shutdown_mu_;
  std::vector<std::function<void()>> shutdown_steps_;
};

// A Host naming the loopback address and the port the request came in on, or no Host at all.
// Any other name may be one a page had pointed at 127.0.0.1 to read the open routes.
bool loopback_host(const Request& request);

// The middleware: request id, Host, Origin, native token for "/native/", bridge token elsewhere.
Middleware authenticate(BridgeSettings settings);

struct BridgeOptions {
  Transport transport;  // empty: the shared HTTP client
  Clock clock;          // empty: the system clock
};

// Reads the settings from the environment (writing a made bridge token back into
// BRIDGE_TOKEN), refuses an unsafe start with StartRefusal, registers middleware and routes.
std::unique_ptr<BridgeApp> create_bridge_app(BridgeOptions options = {});

// The routes of the bridge.
void register_routes(BridgeApp& app);

}  // namespace vtr::bridge
