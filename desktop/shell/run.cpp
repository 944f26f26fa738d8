/*
 * Takes the process from launch to exit code. begin prepares process policy, environment, failure
 * handlers and folders, then builds the application and tries to take the instance. run connects
 * the dispatcher and the event handlers, enters the loop, and afterwards waits for background
 * threads before statics are destroyed. The setup step is called through the application and
 * starts the long-lived threads. It and the event handlers share one read-only Parts through a
 * shared pointer, because run's own argument has been moved from by then.
 */
#include "desktop/shell/run.hpp"

#include <cstdlib>
#include <fstream>

#include "common/files/files.hpp"
#include "common/log/log.hpp"
#include "common/process/process.hpp"
#include "common/sync/panic.hpp"
#include "common/sync/thread.hpp"
#include "common/text/text.hpp"
#include "desktop/commands/windows.hpp"
#include "desktop/supervisor/settings.hpp"
#include "desktop/supervisor/supervisor.hpp"
#include "desktop/shell/config.hpp"
#include "desktop/shell/commands.hpp"
#include "desktop/shell/handlers.hpp"

#include "desktop/handover/handover.hpp"
#include "desktop/console_connection/probe.hpp"
#include "desktop/version/version.hpp"

namespace vtr::shell {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::chrono::seconds kBackgroundGrace{3};

// Before the first thread starts; a failure is fatal.
void set_env(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0) vtr::panic(std::string("failed to set ") + name);
}

std::string path_text(const fs::path& p) { return text::lossy_utf8(p.native()); }

#ifdef VELTRANE_TEST_HOOKS
// Lets black-box tests read what start-up left in the environment.
void report_env() {
  const char* path = std::getenv("VELTRANE_TEST_ENV_REPORT");
  if (!path || !*path) return;
  Json out = Json::object();
  for (const char* name : {"VELTRANE_APP_VERSION", "VELTRANE_REPO_ROOT"})
    if (const char* v = std::getenv(name)) out[name] = text::lossy_utf8(v);
  std::ofstream(path) << out.dump() << "\n";
}
#endif

// The result is callable even when the part is empty, in which case it does nothing. Otherwise the
// thread gets its own copies of the body and both handles, so it does not depend on the Parts
// reference passed in here.
std::function<void()> reconnect_starter(const Parts& parts, const AuthHandle& auth, const SupervisorHandle& sup) {
  auto body = parts.reconnect_auth;
  if (!body) return [] {};
  return [body, auth, sup] {
    sync::spawn_background("reconnect-auth", [body, auth, sup] { body(auth, sup); });
  };
}

}  // namespace

std::shared_ptr<commands::AppState> program_state(const Parts& parts, SupervisorHandle supervisor, AuthHandle auth) {
  auto state = std::make_shared<commands::AppState>();
  state->supervisor = std::move(supervisor);
  state->auth = std::move(auth);
  state->hub = parts.events;
  state->pty = parts.pty;
  state->stdio = parts.stdio;
  return state;
}

void add_program_bodies(commands::Dispatcher& dispatcher, const Parts& parts) {
  add_bodies(dispatcher);
  for (const auto& add : parts.bodies) add(dispatcher);
}

namespace {

// Runs on the main thread once the windows exist, before the event loop.
vtr::Status setup(webview::App& app, const std::shared_ptr<const Parts>& shared, const SupervisorHandle& sup,
                  const AuthHandle& auth) {
  const Parts& parts = *shared;
  (void)app.autostart();
  // Sign-in links reach this program through the single-instance hand-over.
  (void)app.register_url_scheme(kDeepLinkScheme);
  // Installed before the threads below are started, so a sign-in status changed by the reconnect
  // thread already has a listener that passes it to the page.
  auth->set_listener([app](const account::auth::Status& status) {
    (void)app.emit("quorlin-native-auth", account::auth::to_json(status));
  });
  commands::bring_main_forward(app);

  if (auto check = parts.launch_update_check)
    sync::spawn_background("launch-update-check", [check, app] { check(app); });
  // The thread may outlive this call, so it captures copies: the application, the supervisor
  // handle, the ready-made reconnect starter and the hooks. Reconnecting is passed along as a
  // callable instead of being started here, because it has to wait for a good start.
  sync::spawn_background("start-services", [app, sup, reconnect = reconnect_starter(parts, auth, sup),
                                             hooks = parts.handover] {
    handover::start_services(app, sup, reconnect, hooks);
  });
  if (auto notices = parts.poll_notices)
    sync::spawn_background("poll-notices", [notices, app, sup] { notices(app, sup); });

  app.manage(program_state(parts, sup, auth));

  app.set_menu(with_updates_item(webview::default_menu(kProductName)));
  // The menu handlers are kept after setup returns. They hold the shared pointer, not the local
  // reference, which would not keep Parts alive.
  app.on_menu_event([shared](const webview::App& a, const std::string& id) { on_app_menu(*shared, a, id); });
  app.set_tray(tray_icon());
  app.on_tray_menu_event([shared](const webview::App& a, const std::string& id) { on_tray_menu(*shared, a, id); });
  app.on_tray_icon_event(on_tray_icon);
  return {};
}

}  // namespace

Launch begin(const Parts& parts) {
  auto log = vtr::log::logger(kLogTarget);
  process::install_process_policy();
  fs::path data_dir = supervisor::conventional_data_dir();
  set_env("VELTRANE_APP_VERSION", version::current());
  // The hook gets the path before the folder is created below, so it cannot count on the folder
  // being there yet.
  if (parts.install_panic_hook) parts.install_panic_hook(path_text(data_dir));
  sync::install_terminate_handler();
  // The data folder comes first because the other two lie inside it. A failure is only logged at
  // debug level, and start-up goes on.
  for (const fs::path& dir : {data_dir, data_dir / "ventures", data_dir / "backups"})
    if (auto made = vtr::files::create_private_dirs(dir); !made) log->debug("data folder not created: {}", made.error());
  // A valid UTF-8 value is kept even if it names no checkout; resolve_repo_root then ignores it
  // and searches from the executable. Unset or invalid values are replaced by the result of that
  // search.
  const char* root = std::getenv("VELTRANE_REPO_ROOT");
  if (!root || !text::is_valid_utf8(root)) set_env("VELTRANE_REPO_ROOT", path_text(supervisor::resolve_repo_root()));
#ifdef VELTRANE_TEST_HOOKS
  report_env();
#endif

  auto config = app_config();
  if (!config) vtr::panic("error while running Quorlin desktop: " + config.error());
  auto created = webview::App::create(std::move(*config));
  if (!created) vtr::panic("error while running Quorlin desktop: " + created.error());
  webview::App app = *created;
  if (parts.test_fault) parts.test_fault();
  // Registered before begin takes the instance, so that a later launch handing itself over finds
  // the handler in place.
  app.on_second_instance(on_second_instance);
  if (auto ended = app.begin()) return *ended;
  return app;
}

int run(webview::App app, Parts parts, SupervisorHandle sup, AuthHandle auth) {
  auto log = vtr::log::logger(kLogTarget);
  if (parts.manage_update_controller) parts.manage_update_controller(app);
  auto dispatcher = std::make_shared<commands::Dispatcher>(parts.services);
  add_program_bodies(*dispatcher, parts);

  // From here parts is moved from. Code that reads it directly, such as the two steps above, has
  // to stay ahead of this line; later code goes through shared.
  auto shared = std::make_shared<const Parts>(std::move(parts));
  auto setup_error = std::make_shared<std::string>();
  app.on_setup([shared, setup_error, sup, auth](webview::App& a) {
    auto s = setup(a, shared, sup, auth);
    if (!s) *setup_error = s.error();
    return s;
  });
  app.on_window_event([shared](const webview::App& a, const webview::Window& w, webview::WindowEvent& e) {
    on_window_event(*shared, a, w, e);
  });
  app.set_dispatcher([dispatcher](const webview::App& a, const webview::Invocation& inv, const webview::Reply& r) {
    return dispatcher->dispatch(a, inv, r);
  });
  app.on_run_event([shared](const webview::App& a, webview::RunEvent& e) { on_run_event(*shared, a, e); });
  int code = app.run();
  // Statics are destroyed after this returns; threads still running would read them torn down.
  if (!sync::finish_background(kBackgroundGrace)) {
    // _Exit runs no static destructors and flushes no streams, so the C streams are flushed by
    // hand first. The exit code is still the one the loop returned.
    log->error("background work still running at exit; ending without teardown");
    std::fflush(nullptr);
    std::_Exit(code);
  }
  if (!setup_error->empty()) vtr::panic("error while running Quorlin desktop: " + *setup_error);
  return code;
}

}  // namespace vtr::shell
