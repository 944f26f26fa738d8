#pragma once
// One HTTP exchange with the gateway per call: no proxy, no redirects, no user agent of its own.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/http/http.hpp"
#include "common/result/result.hpp"

namespace vtr::bridge {

using GatewayResult = vtr::Result<vtr::http::Response, vtr::http::NetworkError>;
// Sends one prepared request; tests put a fake in place of the shared HTTP client.
using Transport = std::function<GatewayResult(const vtr::http::Request&)>;

Transport shared_client_transport();

class GatewayClient {
 public:
  GatewayClient(std::string origin, Transport transport);
  const std::string& origin() const { return origin_; }
  // The reply whatever its status, or the transport's error. The path is appended unchanged.
  GatewayResult request_gateway(std::string_view method, std::string_view path,
                                const std::optional<nlohmann::json>& body = std::nullopt,
                                const std::optional<std::string>& bearer = std::nullopt,
                                const std::optional<std::string>& idempotency_key = std::nullopt) const;

 private:
  std::string origin_;
  Transport transport_;
};

}  // namespace vtr::bridge
