#pragma once
// The bridge's session, notice, sign-in, outbox and status routes.
#include <functional>
#include <memory>

#include "runtime/bridge/bridge_app.hpp"
#include "runtime/store/store.hpp"

namespace vtr::routes {

struct RouteHooks {
  // Asks the active work-order worker, if any, to cancel; "/native/clear" calls it after the
  // session is cleared and its lock released. Set before serving.
  std::function<void()> cancel_worker = [] {};
};

// Recovers the outbox (rows cut off by a crash become "uncertain"), then registers the routes.
// A store that cannot be opened here fails the start with std::runtime_error. The store lives
// in `folder`, by default the data folder (created with its subfolders when missing).
std::shared_ptr<RouteHooks> register_session_routes(bridge::BridgeApp& app,
                                                            std::optional<std::filesystem::path> folder = std::nullopt);

}  // namespace vtr::routes
