#pragma once
// The desktop's file manager as a session-bus service: it shows items selected in their folder
// without opening them.
#include <chrono>
#include <optional>
#include <string>

#include "common/result/result.hpp"

namespace vtr::file_manager {

// The session bus: DBUS_SESSION_BUS_ADDRESS, else the socket "$XDG_RUNTIME_DIR/bus" when it
// exists. Never starts a bus of its own.
std::optional<std::string> session_bus_address();

// Asks the file manager to show the file at `absolute_path` selected in its folder, waiting at
// most `timeout` for the answer. An error when there is no bus, no file manager on it, or no
// answer in time.
vtr::Status show_item(const std::string& absolute_path, std::chrono::milliseconds timeout);

}  // namespace vtr::file_manager
