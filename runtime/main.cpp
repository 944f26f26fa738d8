// Entry of veltrane-runtime: the loopback bridge the desktop starts as a child.
#include "runtime/bridge/entry.hpp"
#include "runtime/routes/routes.hpp"
#include "runtime/work_orders/routes.hpp"

int main(int argc, char** argv) {
  return vtr::bridge::main_entry(argc, argv, [](vtr::bridge::BridgeApp& app) {
    auto hooks = vtr::routes::register_session_routes(app);
    vtr::work_orders::register_work_order_routes(app, hooks);
  });
}
