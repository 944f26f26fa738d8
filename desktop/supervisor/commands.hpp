#pragma once
// Answers of the page commands that read the supervisor (no arguments; the dispatcher hands
// each result to the page as it is).
#include <nlohmann/json.hpp>

#include "desktop/supervisor/supervisor.hpp"

namespace vtr::supervisor::commands {

nlohmann::ordered_json backend_ready(const Supervisor& sup);   // bool
nlohmann::ordered_json gateway_url(const Supervisor& sup);     // string
nlohmann::ordered_json console_url(const Supervisor& sup);     // string
nlohmann::ordered_json backend_status(Supervisor& sup);        // list of RoleStatus, probed now
nlohmann::ordered_json data_dir_path(const Supervisor& sup);   // string, invalid UTF-8 replaced

}  // namespace vtr::supervisor::commands
