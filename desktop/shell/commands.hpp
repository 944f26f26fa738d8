#pragma once
// The shell's own page commands and the venture actions it posts to the local core service:
// the active venture, pause and resume, showing a path in the file manager, launch at login and
// the version.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result/result.hpp"
#include "common/sync/guarded.hpp"
#include "desktop/commands/app_state.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/supervisor/supervisor.hpp"
#include "platform/webview/app.hpp"

namespace vtr::shell {

using ActiveVenture = sync::Guarded<std::optional<std::string>>;

// A venture id as one path segment of the core service's address; "." and ".." are escaped
// too, so that the address cannot climb out of "/ventures/".
std::string venture_path_segment(std::string_view id);

// An empty id clears the active venture; any other becomes it as sent. A poisoned lock fails
// and changes nothing.
vtr::Status set_active_venture(ActiveVenture& venture, std::string id);

// POST "{core}/ventures/{id}/{action}" for the active venture, with `body` as compact JSON when
// given; the venture id on a 2xx answer, otherwise the error text.
vtr::Result<std::string> post_venture_action(supervisor::Supervisor& supervisor, ActiveVenture& venture,
                                             const std::string& action, const std::optional<nlohmann::json>& body);
// The "pause" action with the reason {"reason":"desktop-tray"}; without a supervisor it fails as
// without an active venture.
vtr::Result<std::string> pause(commands::AppState& state);

// A folder opens in the file manager; a file is shown selected in its folder, never opened.
vtr::Status reveal_in_file_manager(const webview::App& app, const std::string& path);

// The bodies of the shell's own commands.
void add_bodies(commands::Dispatcher& dispatcher);

}  // namespace vtr::shell
