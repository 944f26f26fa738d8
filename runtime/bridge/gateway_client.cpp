/*
 * Turns a method, a path and optional extras into one bounded HTTP request to a fixed origin and
 * passes it to the transport. Replies and network errors come back unjudged, so callers must check
 * the status themselves.
 */
#include "runtime/bridge/gateway_client.hpp"

#include <chrono>

#include "runtime/core/json_forms.hpp"

namespace vtr::bridge {

// Makes a new client for each request, so the returned callable keeps no state between calls.
Transport shared_client_transport() {
  return [](const vtr::http::Request& request) {
    vtr::http::Client client;
    return client.send(request);
  };
}

GatewayClient::GatewayClient(std::string origin, Transport transport)
    : origin_(std::move(origin)), transport_(transport ? std::move(transport) : shared_client_transport()) {}

GatewayResult GatewayClient::request_gateway(std::string_view method, std::string_view path,
                                             const std::optional<nlohmann::json>& body,
                                             const std::optional<std::string>& bearer,
                                             const std::optional<std::string>& idempotency_key) const {
  using namespace std::chrono_literals;
  vtr::http::Request request;
  request.method = std::string(method);
  request.url = origin_ + std::string(path);
  if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
  if (idempotency_key) request.headers.emplace_back("Idempotency-Key", *idempotency_key);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = core::json_forms::compact_sorted_ascii(*body);
  }
  request.connect_timeout = 15s;
  // A byte every 10 seconds would never trip this limit; the total of 60 seconds still ends the
  // exchange.
  request.idle_timeout = 15s;
  // A gateway that trickles bytes must not hold the session lock for ever.
  request.timeout = 60s;
  request.proxy = vtr::http::Proxy::none;
  request.redirects = vtr::http::Redirects::none();
  // 16 shifted by 20 bits is 16,777,216 bytes, or 16 MiB.
  request.body_cap = 16u << 20;
  return transport_(request);
}

}  // namespace vtr::bridge
