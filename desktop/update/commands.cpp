#include "desktop/update/commands.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/files/files.hpp"
#include "common/log/log.hpp"
#include "common/sync/thread.hpp"
#include "desktop/update/check.hpp"
#include "desktop/update/install.hpp"
#include "desktop/update/log.hpp"
#include "desktop/update/window.hpp"

namespace vtr::update {
namespace {

using commands::Call;
using Json = nlohmann::json;

constexpr std::chrono::seconds kLaunchDelay{3};

std::string test_setting(const char* name) {
#ifdef VELTRANE_TEST_HOOKS
  if (const char* v = std::getenv(name)) return v;
#else
  (void)name;
#endif
  return {};
}

std::chrono::milliseconds launch_delay() {
  std::string v = test_setting("VELTRANE_TEST_UPDATE_LAUNCH_DELAY_MS");
  if (!v.empty()) return std::chrono::milliseconds(std::strtoll(v.c_str(), nullptr, 10));
  return kLaunchDelay;
}

// With test hooks, VELTRANE_TEST_UPDATE_FAULT (names joined by commas) makes recovery's worst
// cases reachable: "delete_then_fail" (the installer removes the program folder, then fails),
// "fail_after_exchange" (the installer puts the new folder in place, then fails), "restore_rename"
// (the renames that restore the backup fail), "mark_fails" (the marker of a kept backup cannot be
// written, as on a full disk) and "pause" (the installation stops once the backup is made, writes
// the file VELTRANE_TEST_UPDATE_PAUSED and goes on once that file is gone; the program's end ends
// it).
void apply_faults(InstallDeps& deps) {
  std::vector<std::string> faults;
  const std::string list = test_setting("VELTRANE_TEST_UPDATE_FAULT");
  for (std::string_view rest = list; !rest.empty();) {
    const auto comma = rest.find(',');
    faults.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  auto has = [&](std::string_view f) { return std::find(faults.begin(), faults.end(), f) != faults.end(); };
  if (has("restore_rename")) {
    deps.ops.rename = [](int, const char*, int, const char*, unsigned) {
      errno = EACCES;
      return -1;
    };
  }
  if (has("mark_fails")) {
    deps.ops.mark = [](int) {
      errno = ENOSPC;
      return -1;
    };
  }
  const bool remove = has("delete_then_fail"), after = has("fail_after_exchange"), pause = has("pause");
  if (!remove && !after && !pause) return;
  deps.wrap_installer = [remove, after, pause,
                         ready = test_setting("VELTRANE_TEST_UPDATE_PAUSED")](update_install::Installer inner) {
    return [=](const std::filesystem::path& app, const std::filesystem::path& backup) -> vtr::Status {
      if (pause) {
        (void)files::write_file_replacing(ready, "paused\n");
        std::error_code ec;
        while (std::filesystem::exists(ready, ec))
          if (!sync::pause(std::chrono::milliseconds(20))) return vtr::err("injected pause ended");
      }
      if (remove) {
        std::error_code ec;
        std::filesystem::remove_all(app, ec);
        return vtr::err("injected installer failure");
      }
      auto installed = inner(app, backup);
      if (after && installed) return vtr::err("injected failure after the exchange");
      return installed;
    };
  };
}

// Every refusal of an update command goes to the log with the page's text, which holds its
// cause (an installer's own text is logged where it fails).
webview::CommandResult refuse(std::string_view command, const std::string& text) {
  logger()->warn("desktop_update phase=refused command={} error={}", command, log_text(text));
  return vtr::err(text);
}

webview::CommandResult no_controller(std::string_view command) { return refuse(command, kStateUnavailable); }

}  // namespace

void launch_check(webview::App app) {
  // What a killed installation left is no one's now: this is the user's only instance, and an
  // installation still running elsewhere holds its folder's lock.
  if (auto folder = update_install::current_app())
    (void)update_install::clear_leftovers(*folder, program_environment().data_dir);
  // Quitting during the delay ends the thread at once: there is nothing to check for.
  if (!vtr::sync::pause(launch_delay())) return;
  auto controller = app.state<Controller>();
  if (!controller) {
    logger()->warn("desktop_update phase=launch_check_failed error={}", kStateUnavailable);
    return;
  }
  auto result = run_update_check(*controller, program_environment());
  if (!result) {
    logger()->warn("desktop_update phase=launch_check_failed error={}", result.error());
  } else if (result->available) {
    logger()->info("desktop_update phase=launch_update_available version={} force={}", log_version(result->version),
                   result->force ? "true" : "false");
    if (auto shown = show_update_window(app); !shown)
      logger()->warn("desktop_update phase=launch_window_failed error={}", shown.error());
  } else {
    logger()->info("desktop_update phase=launch_current");
  }
}

void add_bodies(commands::Dispatcher& d, Shutdown shutdown) {
  d.set_body("check_for_update", [](const Call& call) -> webview::CommandResult {
    auto controller = call.app.state<Controller>();
    if (!controller) return no_controller("check_for_update");
    auto result = run_update_check(*controller, program_environment());
    if (!result) return refuse("check_for_update", result.error());
    return to_json(*result);
  });
  d.set_body("request_update_check", [](const Call& call) -> webview::CommandResult {
    if (auto shown = show_update_window(call.app); !shown) return refuse("request_update_check", shown.error());
    return Json(nullptr);
  });
  d.set_body("defer_update", [](const Call& call) -> webview::CommandResult {
    auto controller = call.app.state<Controller>();
    if (!controller) return no_controller("defer_update");
    if (auto deferred = defer_update(*controller); !deferred) return refuse("defer_update", deferred.error());
    return Json(nullptr);
  });
  d.set_body("install_update", [shutdown = std::move(shutdown)](const Call& call) -> webview::CommandResult {
    auto controller = call.app.state<Controller>();
    if (!controller) return no_controller("install_update");
    const webview::App app = call.app;
    InstallDeps deps;
    deps.emit = [app](const Progress& p) { (void)app.emit("quorlin-update-progress", to_json(p)); };
    deps.stop_local_processes = [app, shutdown] { return shutdown ? shutdown(app) : vtr::Status(); };
    deps.restart = [app] { app.restart(); };
    apply_faults(deps);
    auto installed = install_update(*controller, program_environment(), call.args.string("checkId"), deps);
    if (!installed) return refuse("install_update", installed.error());
    return Json(nullptr);
  });
}

}  // namespace vtr::update
