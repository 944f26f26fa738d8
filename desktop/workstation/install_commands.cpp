/*
 * Connects the page's installer commands to the functions that do the work. The two long installs
 * run inside catch_panic and report steps through progress_to; the others call straight through.
 * Results with a record go through answer, the settings writers through null_or. Both Docker
 * commands also refresh the coach before they answer.
 */
#include "desktop/workstation/install_commands.hpp"

#include "common/sync/thread.hpp"
#include "desktop/workstation/agent_files.hpp"
#include "desktop/workstation/builder.hpp"
#include "desktop/workstation/command_helpers.hpp"
#include "desktop/workstation/docker_install.hpp"
#include "desktop/workstation/perms.hpp"

namespace vtr::workstation {
namespace {

using commands::Call;
using webview::CommandResult;

// The page sees each step as an "install-progress" event whose payload is the text itself.
install::Progress progress_to(const webview::App& app) {
  // The app is captured by value, so the callback does not depend on the caller's reference
  // staying alive. A failed emit is ignored: losing a progress line must not stop an install.
  return [app](const std::string& text) { (void)app.emit("install-progress", nlohmann::ordered_json(text)); };
}

CommandResult answer(const vtr::Result<install::InstallResult>& r) {
  if (!r) return vtr::err(r.error());
  return install::to_json(*r);
}

// Whatever the outcome, a Docker that is not ready yet gets its guide in the coach.
void coach_docker(const webview::App& app) {
  // Asked afresh after the attempt, so the guide shows the state Docker is in now, not the
  // attempt's result.
  auto status = perms::status_for("docker");
  if (!status.ready) (void)perms::show_coach_window(app, status);
}

}  // namespace

void add_installer_bodies(commands::Dispatcher& d) {
  d.set_body("start_docker", [](const Call& call) -> CommandResult {
    auto started = docker::start_docker();
    coach_docker(call.app);
    return answer(started);
  });
  // Asynchronous, as is install_local_builder: the dispatcher runs these on its task pool.
  d.set_body("install_docker", [](const Call& call) -> CommandResult {
    // Two layers of failure: the outer result fails when the install panicked, the inner one when
    // it ended with an error of its own. A panic returns before the coach is touched.
    auto done = sync::catch_panic([&] { return docker::install_docker(call.app, progress_to(call.app)); });
    if (!done) return vtr::err("Docker install was interrupted (" + done.error() + ").");
    coach_docker(call.app);
    return answer(*done);
  });
  d.set_body("install_local_builder", [](const Call& call) -> CommandResult {
    // Taken before catch_panic, so a panic while finding the path is not reported as an
    // interrupted install.
    const auto search = shell_path(call);
    auto done = sync::catch_panic([&] { return install::install_local_builder(search, progress_to(call.app)); });
    if (!done) return vtr::err("Install was interrupted (" + done.error() + ").");
    return answer(*done);
  });
  d.set_body("uninstall_local_builder", [](const Call&) -> CommandResult {
    return answer(install::uninstall_local_builder());
  });
  d.set_body("write_zuviri_config", [](const Call& call) -> CommandResult {
    return null_or(install::write_zuviri_config(call.args.string("baseUrl"), call.args.string("model"),
                                                call.args.string("apiKey")));
  });
  d.set_body("write_zuviri_files", [](const Call& call) -> CommandResult {
    return null_or(install::write_zuviri_files(call.args.string("configYaml"), call.args.string("envFile")));
  });
}

}  // namespace vtr::workstation
