#pragma once
// The relays' roads: each request is prepared holding the account, sent without it and
// judged holding it again; the account steps run on the blocking pool.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/result/result.hpp"
#include "desktop/account/blocking_pool.hpp"
#include "desktop/account/events.hpp"
#include "desktop/account/relay.hpp"
#include "desktop/account/transport.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/supervisor/supervisor.hpp"

namespace vtr::account {

inline constexpr const char* kTransportUnavailable = "native_transport_unavailable";

// One relayed JSON call as the page gives it.
struct ApiRequest {
  std::string method;
  std::string path;
  std::optional<nlohmann::json> body;  // none: no body
  HeaderMap headers;
};

// The JSON relay after the window gate: an auth::Reply, or the rejection
// "native_transport_unavailable" when the send itself failed.
vtr::Result<auth::Reply, std::string> relay_api(const SharedAuth& auth,
                                                const std::shared_ptr<supervisor::Supervisor>& supervisor,
                                                ApiRequest request);

// The raw relay after the window gate: a RawReply, or the rejection
// "native_transport_unavailable".
vtr::Result<transport::RawReply, std::string> relay_http(const SharedAuth& auth,
                                                         const std::shared_ptr<supervisor::Supervisor>& supervisor,
                                                         std::string method, std::string path, HeaderMap headers,
                                                         std::optional<transport::Body> body);

// The whole of `desktop_api_request` once the account-window gate has admitted the call. Other
// commands that read the gateway (work orders) call it with their own call, gated likewise.
vtr::Result<auth::Reply, std::string> desktop_api_request(const commands::Call& call, ApiRequest request);

// Runs `body` on the blocking pool with the access in the worker's own frame, so a failure
// there unwinds through it. `live` is attached first and cleared by the access's release.
template <class F>
auto run_holding(AuthAccess access, const std::shared_ptr<std::atomic<bool>>& live, F body) {
  access.attach_live(live);
  auto holder = std::make_shared<std::optional<AuthAccess>>(std::move(access));
  return run_blocking([holder, body = std::move(body)]() mutable {
    AuthAccess held = std::move(**holder);
    holder->reset();
    return body(held);
  });
}

// Bodies of desktop_api_request, desktop_http_request and the event-stream commands on `events`.
void add_relay_bodies(commands::Dispatcher& dispatcher, const std::shared_ptr<events::Hub>& events);

}  // namespace vtr::account
