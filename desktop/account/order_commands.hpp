#pragma once
// The device work-order commands: the order read through the JSON relay and checked against
// its review, and one action relayed to the bridge runtime's native routes.
#include <string>

#include <nlohmann/json.hpp>

#include "common/result/result.hpp"
#include "desktop/account/device_order.hpp"
#include "desktop/commands/dispatcher.hpp"

namespace vtr::account {

inline constexpr const char* kOrderActionInvalid = "native_order_action_invalid";
inline constexpr const char* kOrderTransportUnavailable = "native_order_transport_unavailable";
inline constexpr const char* kOrderResultUnconfirmed = "native_order_result_unconfirmed";
inline constexpr const char* kOrderResponseBounds = "native_order_response_bounds";
inline constexpr const char* kOrderResponseInvalid = "native_order_response_invalid";
inline constexpr const char* kOrderAccountChanged = "native_order_account_changed";
inline constexpr std::size_t kMaxBridgeReplyBytes = 262'144;

// The order as the calling window may see it, or the code that refused it. The account-window
// gate runs here for a command whose table row leaves it to the body.
vtr::Result<device_order::WorkOrder, std::string> inspect_order(const commands::Call& call,
                                                                const std::string& venture_id,
                                                                const std::string& order_id);

// One request to the bridge: the parsed 2xx reply, or a code. Blocks; never throws for a
// failed exchange.
vtr::Result<nlohmann::json, std::string> order_action_step(const std::string& url, const std::string& method,
                                                           const std::string& native_token);

// Bodies of inspect_device_work_order and device_work_order_action.
void add_order_bodies(commands::Dispatcher& dispatcher);

}  // namespace vtr::account
