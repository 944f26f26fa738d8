/*
 * Answers the shell's page commands. add_bodies ties each command name to a small adapter that
 * takes its arguments from the Call, runs the matching function and turns the Result or Status
 * into JSON through answer. The active venture id links them: set_active_venture writes it under a
 * lock, and pause and resume read it in post_venture_action, which sends the request to the core.
 * The functions that do the work take plain state instead of a Call, so the tray handlers use them
 * as well.
 */
#include "desktop/shell/commands.hpp"

#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "common/http/http.hpp"
#include "common/text/text.hpp"
#include "common/url/url.hpp"
#include "desktop/shell/handlers.hpp"
#include "desktop/supervisor/settings.hpp"
#include "platform/file_manager/file_manager.hpp"
#include "desktop/version/version.hpp"

namespace vtr::shell {
namespace {

namespace fs = std::filesystem;
using commands::Call;
using commands::Dispatcher;
using Json = nlohmann::json;
using webview::CommandResult;

constexpr std::chrono::milliseconds kVentureActionLimit{8000};
// The file manager answers at once when it is there; the page waits on the main thread.
constexpr std::chrono::milliseconds kShowItemLimit{2000};

CommandResult answer(const vtr::Result<std::string>& r) {
  if (!r) return vtr::err(r.error());
  return nlohmann::ordered_json(*r);
}

// Success without a value reaches the page as JSON null, while the overload above gives a JSON
// string.
CommandResult answer(const vtr::Status& s) {
  if (!s) return vtr::err(s.error());
  return nlohmann::ordered_json(nullptr);
}

CommandResult set_active_venture_body(const Call& call) {
  return answer(set_active_venture(call.state().active_venture, call.args.string("ventureId")));
}

// Goes through the same function as the tray, so a pause from the page sends the same reason text.
CommandResult pause_active_venture(const Call& call) { return answer(pause(call.state())); }

CommandResult resume_active_venture(const Call& call) {
  return answer(post_venture_action(call.supervisor(), call.state().active_venture, "resume", Json::object()));
}

CommandResult reveal(const Call& call) { return answer(reveal_in_file_manager(call.app, call.args.string("path"))); }

CommandResult autostart_enabled(const Call& call) {
  auto facility = call.app.autostart();
  if (!facility) return vtr::err(facility.error());
  auto on = facility->is_enabled();
  if (!on) return vtr::err(on.error());
  return nlohmann::ordered_json(*on);
}

CommandResult set_autostart(const Call& call) {
  auto facility = call.app.autostart();
  if (!facility) return vtr::err(facility.error());
  return answer(call.args.boolean("enabled") ? facility->enable() : facility->disable());
}

CommandResult app_version(const Call& call) { return nlohmann::ordered_json(call.app.config().version); }

}  // namespace

// Only an id that is exactly one or two dots takes an early return; "a..b" goes to the encoder
// like any other id.
std::string venture_path_segment(std::string_view id) {
  if (id == ".") return "%2E";
  if (id == "..") return "%2E%2E";
  return url::percent_encode(id, url::EncodeSet::path_segment);
}

vtr::Status set_active_venture(ActiveVenture& venture, std::string id) {
  auto guard = venture.lock_checked();
  if (!guard) return vtr::err(guard.error());
  // The guard wraps an optional: the arrow resets the optional itself, the double star assigns the
  // string inside it.
  if (id.empty()) {
    (*guard)->reset();
  } else {
    **guard = std::move(id);
  }
  return {};
}

vtr::Result<std::string> post_venture_action(supervisor::Supervisor& supervisor, ActiveVenture& venture,
                                             const std::string& action, const std::optional<Json>& body) {
  std::optional<std::string> id;
  // The id is copied out and the lock released at the end of this statement, so a slow request
  // never blocks set_active_venture. A poisoned lock leaves `id` empty and is reported as no
  // active venture.
  if (auto guard = venture.lock_checked()) id = **guard;
  if (!id) return vtr::err("no active venture");

  http::Request req;
  req.method = "POST";
  req.url = supervisor.core_url() + "/ventures/" + venture_path_segment(*id) + "/" + action;
  req.user_agent = version::user_agent();
  req.timeout = kVentureActionLimit;
  req.proxy = http::Proxy::none;  // the local core
  // An empty object still counts as a body: resume sends "{}" with the content type, whereas
  // nullopt would send neither.
  if (body) {
    req.body = body->dump();
    req.headers.push_back({"Content-Type", "application/json"});
  }
  auto reply = http::Client().send(req);
  if (!reply) return vtr::err(reply.error().message);
  // Gives back the id copied before the request, even if another venture became active meanwhile.
  // A 204 succeeds; a 302 or 404 becomes "resume failed: " and the status line.
  if (reply->status >= 200 && reply->status <= 299) return *id;
  return vtr::err(action + " failed: " + http::status_line(static_cast<int>(reply->status)));
}

vtr::Result<std::string> pause(commands::AppState& state) {
  if (!state.supervisor) return vtr::err("no active venture");
  return post_venture_action(*state.supervisor, state.active_venture, "pause", Json{{"reason", "desktop-tray"}});
}

vtr::Status reveal_in_file_manager(const webview::App& app, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return vtr::err("path does not exist: " + path);
  // realpath allocates its result with malloc, so the pointer is released with free.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return vtr::err("path does not exist: " + path);
  fs::path absolute = real.get();
  // stat followed links, so a link to a folder opens as a folder. For a file, the resolved path
  // counts: a link is shown in its target's folder.
  if (S_ISDIR(st.st_mode)) return app.open_path(absolute.native());
  if (file_manager::show_item(absolute.native(), kShowItemLimit)) return {};
  // Without a file manager on the bus the folder is the nearest thing that opens nothing.
  return app.open_path(absolute.parent_path().native());
}

void add_bodies(Dispatcher& d) {
  d.set_body("set_active_venture", set_active_venture_body);
  d.set_body("pause_active_venture", pause_active_venture);
  d.set_body("resume_active_venture", resume_active_venture);
  d.set_body("reveal_in_file_manager", reveal);
  d.set_body("autostart_enabled", autostart_enabled);
  d.set_body("set_autostart", set_autostart);
  d.set_body("app_version", app_version);
}

}  // namespace vtr::shell
