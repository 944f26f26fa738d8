#include "desktop/account/order_commands.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>

#include "common/http/http.hpp"
#include "common/json/json.hpp"
#include "desktop/account/blocking_pool.hpp"
#include "desktop/account/commands.hpp"
#include "desktop/account/http.hpp"
#include "desktop/account/relay_commands.hpp"
#include "desktop/version/version.hpp"

namespace vtr::account {
namespace {

using commands::Call;
using Json = nlohmann::json;

struct ActionRoute {
  const char* name;
  const char* method;
};
constexpr ActionRoute kActions[] = {{"start", "POST"}, {"status", "GET"}, {"cancel", "POST"}, {"preflight", "GET"}};

// The account as it stands once no other account step holds it: a reading that took whoever
// held the lock at that instant (a relay's own step, a stream's try, a refresh's keyring write)
// for a changed account would refuse orders of an unchanged one, and drop the reply of a bridge
// that has acted. A keyring write that is still going at a look only delays the reading, within
// the lock's usual limit. A reading that cannot be had is not "connected".
auth::Status settled_status(const SharedAuth& shared) {
  const auto deadline = std::chrono::steady_clock::now() + LockLimits{}.acquire_limit;
  for (;;) {
    auto access = shared.acquire_patient();
    if (access) {
      auth::Status status = (*access)->status();
      access->release();
      return status;
    }
    if (access.error() != kSecureStorePending || std::chrono::steady_clock::now() >= deadline) {
      auth::Status busy;
      busy.state = access.error();
      return busy;
    }
  }
}

bool same_account(const auth::Status& before, const auth::Status& after) {
  return before.state == "connected" && after.state == "connected" && before.subject == after.subject &&
         before.device_id == after.device_id;
}

#ifdef VELTRANE_TEST_HOOKS
// Black-box tests point the actions at a scripted bridge, or send a token the bridge refuses.
std::string hook_or(const char* name, std::string value) {
  const char* set = std::getenv(name);
  return set ? std::string(set) : value;
}
#else
std::string hook_or(const char*, std::string value) { return value; }
#endif

}  // namespace

vtr::Result<device_order::WorkOrder, std::string> inspect_order(const Call& call, const std::string& venture_id,
                                                                const std::string& order_id) {
  auto path = device_order::review_path(venture_id, order_id);
  if (!path) return vtr::err(std::move(path.error()));
  // A command whose row leaves the gate to its body meets it here, once its ids are known good.
  if (call.spec && call.spec->gate == commands::Gate::account_in_body)
    if (auto gate = commands::account_gate(call); !gate) return vtr::err(gate.error());
  auto reply = desktop_api_request(call, ApiRequest{"GET", *path, std::nullopt, {}});
  if (!reply) return vtr::err(std::move(reply.error()));
  if (reply->status != 200) return vtr::err(std::string(device_order::kReviewUnavailable));
  auth::Status status = settled_status(call.account());
  if (status.state != "connected") return vtr::err(std::string(device_order::kAccountChanged));
  if (!status.device_id) return vtr::err(std::string(device_order::kDeviceMissing));
  return device_order::validate_review(std::move(reply->data), venture_id, order_id, *status.device_id);
}

vtr::Result<Json, std::string> order_action_step(const std::string& url, const std::string& method,
                                                 const std::string& native_token) {
  http::Request req;
  req.method = method;
  req.url = url;
  req.user_agent = version::user_agent();
  req.timeout = std::chrono::seconds(20);
  req.redirects = http::Redirects::none();
  req.proxy = http::Proxy::none;
  req.headers.emplace_back("x-native-token", native_token);
  req.body_cap = kMaxBridgeReplyBytes;
  req.cap_mode = http::CapMode::fail;

  auto sent = http::Client().send(req);
  if (!sent) {
    if (sent.error().kind == http::NetworkErrorKind::too_large) return vtr::err(std::string(kOrderResponseBounds));
    if (sent.error().kind == http::NetworkErrorKind::client_unavailable)
      return vtr::err(std::string(kOrderTransportUnavailable));
    return vtr::err(std::string(kOrderResultUnconfirmed));
  }
  if (sent->status < 200 || sent->status > 299) return vtr::err(device_order::native_order_error(sent->body));
  json::ParseOptions read;
  read.wide_integers_as_float = true;
  auto parsed = json::parse(sent->body, read);
  if (!parsed) return vtr::err(std::string(kOrderResponseInvalid));
  return std::move(*parsed);
}

void add_order_bodies(commands::Dispatcher& d) {
  d.set_body("inspect_device_work_order", [](const Call& call) -> webview::CommandResult {
    auto order = inspect_order(call, call.args.string("ventureId"), call.args.string("orderId"));
    if (!order) return vtr::err(order.error());
    return device_order::to_json(*order);
  });

  d.set_body("device_work_order_action", [](const Call& call) -> webview::CommandResult {
    const std::string action = call.args.string("action");
    const ActionRoute* route = nullptr;
    for (const auto& a : kActions)
      if (action == a.name) route = &a;
    if (!route) return vtr::err(std::string(kOrderActionInvalid));

    const std::string venture = call.args.string("ventureId");
    const std::string order = call.args.string("orderId");
    if (auto checked = inspect_order(call, venture, order); !checked) return vtr::err(checked.error());

    const SharedAuth& shared = call.account();
    auth::Status before = settled_status(shared);
    const auto& sup = call.supervisor();
    std::string url = hook_or("VELTRANE_TEST_ORDER_BRIDGE_URL", sup.bridge_url()) + "/native/device-work-orders/" +
                      venture + "/" + order + "/" + action;
    std::string token = hook_or("VELTRANE_TEST_ORDER_NATIVE_TOKEN", sup.native_bridge_token());
    auto step = run_blocking([url = std::move(url), method = std::string(route->method), token = std::move(token)] {
      maybe_fail("order_action");
      return order_action_step(url, method, token);
    });
    vtr::Result<Json, std::string> outcome = vtr::err(std::string(kOrderResultUnconfirmed));
    try {
      outcome = step.get();
    } catch (...) {
      return vtr::err(std::string(kOrderResultUnconfirmed));
    }
    if (!outcome) return vtr::err(outcome.error());
    if (!same_account(before, settled_status(shared))) return vtr::err(std::string(kOrderAccountChanged));
    return nlohmann::ordered_json(*outcome);
  });
}

}  // namespace vtr::account
