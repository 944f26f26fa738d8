/*
 * Converts the supervisor's answers to JSON on each call and caches nothing; the data folder is
 * first made valid UTF-8, since a path may hold arbitrary bytes and JSON text may not.
 */
#include "desktop/supervisor/commands.hpp"

#include "common/text/text.hpp"

namespace vtr::supervisor::commands {

nlohmann::ordered_json backend_ready(const Supervisor& sup) { return sup.is_ready(); }

nlohmann::ordered_json gateway_url(const Supervisor& sup) { return sup.gateway_url(); }

nlohmann::ordered_json console_url(const Supervisor& sup) { return sup.console_url(); }

nlohmann::ordered_json backend_status(Supervisor& sup) { return to_json(sup.status()); }

nlohmann::ordered_json data_dir_path(const Supervisor& sup) {
  return text::lossy_utf8(sup.data_dir().native());
}

}  // namespace vtr::supervisor::commands
