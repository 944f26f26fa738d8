/*
 * Binds three page commands to the venture and Cursor functions. Each body takes its arguments by
 * name from the call, adds the supervisor's data folder, and turns a failed result into the
 * command's error or a good one into its JSON answer. The bodies keep no state of their own: what
 * they need comes with the call.
 */
#include "desktop/workstation/ide_commands.hpp"

#include "common/text/text.hpp"
#include "desktop/workstation/cursor.hpp"
#include "desktop/workstation/ventures.hpp"
#include "desktop/workstation/watch.hpp"

namespace vtr::workstation::ide {

using commands::Call;
using webview::CommandResult;

void add_bodies(commands::Dispatcher& d) {
  d.set_body("venture_workspace_path", [](const Call& call) -> CommandResult {
    auto path = ensure_venture_workspace(call.supervisor().data_dir(), call.args.string("ventureId"),
                                         call.args.optional_string("folderName"));
    if (!path) return vtr::err(path.error());
    // A path may hold arbitrary bytes, but a JSON string must be valid UTF-8 or dumping it throws,
    // hence the lossy conversion.
    return nlohmann::ordered_json(text::lossy_utf8(path->native()));
  });
  d.set_body("start_cursor_ide_session", [](const Call& call) -> CommandResult {
    auto started = start_cursor_ide_session(call.app, call.supervisor().data_dir(), call.args.string("ventureId"),
                                            call.args.string("prompt"), call.args.optional_string("folderName"),
                                            call.supervisor().shell_path());
    if (!started) return vtr::err(started.error());
    return *started;
  });
  d.set_body("read_venture_landing", [](const Call& call) -> CommandResult {
    auto landing = read_venture_landing(call.supervisor().data_dir(), call.args.string("ventureId"),
                                        call.args.optional_string("folderName"));
    if (!landing) return vtr::err(landing.error());
    return *landing;
  });
}

}  // namespace vtr::workstation::ide
