#include <stdexcept>

#include "runtime/bridge/bridge_app.hpp"

namespace vtr::bridge {

void register_routes(BridgeApp& app) {
  Router& routes = app.http().routes();

  Handler health = [&app](Request&) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["status"] = "ok";
    record["ready"] = true;
    record["service"] = "bridge";
    record["connected"] = app.session().connected.load();
    return Reply::json(200, record);
  };
  routes.add_immediate("GET", "/health", health);
  routes.add_immediate("GET", "/ready", health);

  routes.add("GET", "/config", [](Request&) {
    auto payload = window_quorlin();
    // Not one of the route codes: the plain 500.
    if (!payload) throw std::runtime_error(payload.error());
    payload->erase("bridgeToken");
    return Reply::json(200, *payload);
  });
}

}  // namespace vtr::bridge
