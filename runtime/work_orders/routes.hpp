#pragma once
// The work-order routes under "/native/device-work-orders/{venture_id}/{order_id}/": start,
// status, cancel and preflight, the process's single worker slot, and the shutdown step that
// stops a running worker.
#include <filesystem>
#include <memory>
#include <optional>

#include "runtime/bridge/bridge_app.hpp"
#include "runtime/routes/routes.hpp"

namespace vtr::work_orders {

// Also makes this process the reaper of its descendants' orphans, sets the "/native/clear"
// hook and adds the shutdown step. The journal lives in `folder`, by default the data folder.
void register_work_order_routes(bridge::BridgeApp& app, const std::shared_ptr<routes::RouteHooks>& hooks,
                                std::optional<std::filesystem::path> folder = std::nullopt);

}  // namespace vtr::work_orders
