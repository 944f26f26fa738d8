// Entry of veltrane-runtime: the loopback bridge the desktop starts as a child.
#include "runtime/bridge/entry.hpp"
#include "runtime/routes/routes.hpp"

int main(int argc, char** argv) {
  return vtr::bridge::main_entry(argc, argv, [](vtr::bridge::BridgeApp& app) {
    vtr::bridge::routes::register_session_routes(app);
  });
}
