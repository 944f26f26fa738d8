/*
 * Reacts to what the framework reports about windows, the run loop, menus and the tray. Ways of
 * leaving the program meet in shutdown_sequence, whose result decides whether a quit may go ahead.
 * Work owned by other modules is reached through the callbacks in Parts, each tested before it is
 * called, and the shared services come from the managed AppState. Most failures are logged or
 * dropped, since these handlers have no caller to report to.
 */
#include "desktop/shell/handlers.hpp"

#include <cstdlib>
#include <fstream>

#include "common/log/log.hpp"
#include "common/sync/thread.hpp"
#include "common/text/text.hpp"
#include "common/url/url.hpp"
#include "desktop/commands/app_state.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/commands/windows.hpp"
#include "desktop/shell/commands.hpp"
#include "desktop/shell/config.hpp"

namespace vtr::shell {
namespace {

using commands::AppState;

std::shared_ptr<spdlog::logger> logger() { return vtr::log::logger(kLogTarget); }

vtr::Status show_updates(const Parts& parts, const webview::App& app) {
  if (parts.show_update_window) return parts.show_update_window(app);
  return vtr::err(commands::not_available("show_update_window"));
}

void show_updates_logged(const Parts& parts, const webview::App& app) {
  if (auto shown = show_updates(parts, app); !shown)
    logger()->warn("desktop_update phase=window_failed message={}", shown.error());
}

}  // namespace

void trace_shutdown_step(const std::string& step) {
#ifdef VELTRANE_TEST_HOOKS
  if (const char* path = std::getenv("VELTRANE_TEST_SHUTDOWN_TRACE"); path && *path) {
    // Opened and closed for each step, so earlier steps are already in the file if a later one
    // hangs.
    std::ofstream out(path, std::ios::app);
    out << step << "\n";
  }
#else
  (void)step;
#endif
}

// Must bear repeated calls: exit_requested and exit each run it, and a quit that failed can be
// tried again. Every stop it makes therefore has to tolerate having run before.
vtr::Status shutdown_sequence(const webview::App& app, OnStdioFailure on_failure) {
  auto state = app.state<AppState>();
  if (!state) return {};
  // Starts as success, so a state without a stdio hub goes on to the other stops.
  vtr::Status stdio;
  if (state->stdio) {
    trace_shutdown_step("stdio.kill_all");
    stdio = state->stdio->kill_all();
  }
  if (!stdio) {
    logger()->error("{}{}", kShutdownFailedPrefix, stdio.error());
    if (on_failure == OnStdioFailure::stop) return stdio;
  }
  if (state->pty) {
    trace_shutdown_step("pty.kill_all");
    state->pty->kill_all();
  }
  trace_shutdown_step("events.stop_all");
  if (state->hub) state->hub->stop_all();
  if (state->supervisor) {
    trace_shutdown_step("supervisor.stop_all");
    state->supervisor->stop_all();
  }
  // With go_on, an earlier stdio failure is still returned here, after the remaining stops have
  // run.
  return stdio;
}

void on_second_instance(const webview::App& app, const webview::SecondLaunch&) { commands::bring_main_forward(app); }

void on_window_event(const Parts& parts, const webview::App& app, const webview::Window& window,
                     webview::WindowEvent& event) {
  if (event.kind != webview::WindowEvent::Kind::close_requested) return;
  const std::string& label = window.label();
  webview::Window w = window;
  // Hidden instead of closed, so the tray, a reopen or a second launch can bring the same window
  // back.
  if (label == "main") {
    event.prevent_close();
    (void)w.hide();
  } else if (label == "setup") {
    // The marker is written before hiding, and its failure is ignored: the window hides either
    // way.
    if (parts.mark_setup_seen) (void)parts.mark_setup_seen();
    event.prevent_close();
    (void)w.hide();
  } else if (label == "updates") {
    // The window closes unless the callback gives true; no callback, or no value from it, lets it
    // close. Labels not named here close normally.
    if (parts.updates_prevent_close)
      if (auto keep = parts.updates_prevent_close(app); keep && *keep) event.prevent_close();
  }
}

void on_run_event(const Parts& parts, const webview::App& app, webview::RunEvent& event) {
  using Kind = webview::RunEvent::Kind;
  switch (event.kind) {
    case Kind::exit_requested:
      // A failed stdio stop vetoes the exit and leaves terminals, event streams and the supervisor
      // running, so the program stays usable.
      if (!shutdown_sequence(app, OnStdioFailure::stop)) event.prevent_exit();
      break;
    // The exit can no longer be refused at this point, so everything that can be stopped is.
    case Kind::exit:
      (void)shutdown_sequence(app, OnStdioFailure::go_on);
      break;
    case Kind::reopen:
      commands::bring_main_forward(app);
      break;
    case Kind::opened: {
      auto state = app.state<AppState>();
      if (!state) break;
      for (const auto& text : event.urls) {
        auto parsed = url::parse(text);
        // An unparsable address or a foreign scheme skips only that entry; later ones in the same
        // event are still handled.
        if (!parsed || parsed->scheme != kDeepLinkScheme) continue;
        if (!parts.accept_auth_callback) continue;
        // The thread may outlive this call, so it gets copies of the callback and the text, and
        // shared pointers that keep auth and the supervisor alive.
        auto body = parts.accept_auth_callback;
        sync::spawn_background("auth-callback", [body, text, app, auth = state->auth, sup = state->supervisor] {
          body(text, app, auth, sup);
        });
      }
      break;
    }
    default:
      break;
  }
}

void on_app_menu(const Parts& parts, const webview::App& app, const std::string& id) {
  if (id == kUpdatesMenuId) show_updates_logged(parts, app);
}

void on_tray_menu(const Parts& parts, const webview::App& app, const std::string& id) {
  if (id == "show") {
    commands::bring_main_forward(app);
  } else if (id == "new_venture") {
    commands::bring_main_forward(app);
    // The page is sent to "/new" only if the main window exists.
    if (auto main = app.window("main")) (void)main->eval("window.location.assign('/new')");
  } else if (id == "setup") {
    (void)commands::show_setup_window(app);
  } else if (id == "pause" || id == "resume" || id == "reveal") {
    auto state = app.state<AppState>();
    if (!state) return;
    // Their results are not shown anywhere.
    if (id == "pause") (void)pause(*state);
    // pause checks for a supervisor itself; resume and reveal dereference it here, so they need
    // the test. The request runs inside this handler, which waits for the core's answer.
    if (id == "resume" && state->supervisor)
      (void)post_venture_action(*state->supervisor, state->active_venture, "resume", nlohmann::json::object());
    if (id == "reveal" && state->supervisor)
      (void)reveal_in_file_manager(app, text::lossy_utf8(state->supervisor->data_dir().native()));
  } else if (id == "updates") {
    show_updates_logged(parts, app);
  } else if (id == "quit") {
    // After a failed stop the program keeps running, and the user can choose quit again.
    if (shutdown_sequence(app, OnStdioFailure::stop)) app.exit(0);
  }
}

// Acts on the release only, so one click, which is a press and a release, raises the window once.
void on_tray_icon(const webview::App& app, const webview::TrayIconEvent& event) {
  if (event.kind == webview::TrayIconEvent::Kind::click && event.button == webview::TrayIconEvent::Button::left &&
      event.state == webview::TrayIconEvent::State::up)
    commands::bring_main_forward(app);
}

}  // namespace vtr::shell
