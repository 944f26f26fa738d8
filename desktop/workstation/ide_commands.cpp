#include "desktop/workstation/ide_commands.hpp"

#include "desktop/workstation/cursor.hpp"
#include "desktop/workstation/watch.hpp"

namespace vtr::workstation::ide {

using commands::Call;
using webview::CommandResult;

void add_bodies(commands::Dispatcher& d) {
  d.set_body("start_cursor_ide_session", [](const Call& call) -> CommandResult {
    if (!call.state || !call.state->supervisor) return vtr::err(commands::not_ready(call));
    auto started = start_cursor_ide_session(call.app, call.state->supervisor->data_dir(), call.args.string("ventureId"),
                                            call.args.string("prompt"), call.args.optional_string("folderName"),
                                            call.state->supervisor->shell_path());
    if (!started) return vtr::err(started.error());
    return *started;
  });
  d.set_body("read_venture_landing", [](const Call& call) -> CommandResult {
    if (!call.state || !call.state->supervisor) return vtr::err(commands::not_ready(call));
    auto landing = read_venture_landing(call.state->supervisor->data_dir(), call.args.string("ventureId"),
                                        call.args.optional_string("folderName"));
    if (!landing) return vtr::err(landing.error());
    return *landing;
  });
}

}  // namespace vtr::workstation::ide
