/*
 * Brings the main window to the console once the services have been started, or to the offline
 * page when the console does not answer. start_services runs the Runtime's start step, picks the
 * addresses and passes them to show_main_with, which probes, records the answer and then
 * configures or redirects main. retry_console enters at that same step with the supervisor's
 * present addresses. The page guards run on a background thread and can go on after the call has
 * returned.
 */
#include "desktop/handover/handover.hpp"

#include <thread>

#include "common/log/log.hpp"
#include "common/sync/thread.hpp"
#include "common/url/url.hpp"
#include "desktop/handover/scripts.hpp"
#include "desktop/supervisor/settings.hpp"
#include "desktop/supervisor/supervisor.hpp"
#include "platform/webview/app_origin.hpp"

namespace vtr::handover {

namespace {

constexpr const char* kMain = "main";
// The first 12 rounds use the short pause, the other 38 the long one.
constexpr int kGuardRounds = 50;
constexpr int kShortRounds = 12;

// Hooks left unset are the defaults: nothing outside the hand-over is asked.
SharedHooks or_defaults(SharedHooks hooks) { return hooks ? hooks : std::make_shared<const Hooks>(); }

void bring_forward(webview::Window& w) {
  (void)w.unminimize();
  (void)w.show();
  (void)w.focus();
}

void offer_setup(const webview::App& app, const Hooks& hooks) {
  if (!hooks.setup_needed || !hooks.setup_needed()) return;
  auto setup = app.window("setup");
  if (!setup) return;
  (void)setup->show();
  (void)setup->focus();
}

bool same_origin(const std::string& address, const std::string& origin) {
  auto parsed = url::parse(address);
  return parsed && parsed->origin() == origin;
}

// The bridge token goes only to documents of the console, or to the own page that `main`
// showed when asked; anything else is sent to the console without the script.
void configure_main(webview::Window& main, const Hooks& hooks, const std::string& console_url,
                    const WindowPayload& payload) {
  auto origin = console_origin(console_url);
  auto init = payload_init_script(console_url, payload);
  auto script = configuration_script(console_url, payload);
  // All three are worked out before the window is touched, so an unusable address changes nothing
  // in it.
  if (!origin || !init || !script) {
    log::logger("veltrane_desktop_lib")->error("console address has no usable origin; main is not configured");
    return;
  }
  // Set before any navigation, so that the console's document finds it; the eval below serves a
  // document that is already loaded.
  if (hooks.set_main_init_script) hooks.set_main_init_script(main, *init);
  // An address that cannot be read takes the navigate branch too.
  auto current = main.url();
  if (current && (same_origin(*current, *origin) || is_own_page(*current)))
    (void)main.eval(*script);
  else
    (void)main.navigate(console_url);
}

}  // namespace

std::string offline_url() { return std::string(webview::origin::kCustomOrigin) + "/offline.html"; }

void set_payload_script(const webview::Window& main, const std::string& script) {
  webview::Window w = main;
  (void)w.set_init_script("quorlin-payload", script);
}

ConnectionReport show_main_with(const webview::App& app, SharedHooks given, const std::string& console_url,
                                const std::string& gateway_url, const std::string& bridge_url,
                                const std::string& bridge_token, const std::string& mode) {
  // Only hosted mode is probed, which can block up to the probe's time-out; any other mode counts
  // as connected and never takes the offline branch.
  const ConnectionReport report =
      mode == "hosted" ? console_connection::check(console_url) : console_connection::local_report();
  console_connection::record(report, supervisor::conventional_data_dir());
  const SharedHooks hooks = or_defaults(std::move(given));
  auto main = app.window(kMain);
  if (report.connected) {
    // Before the console loads, so that its first document already speaks to the program.
    if (auto origin = console_origin(console_url)) app.add_page_origin(*origin);
    if (main) {
      configure_main(*main, *hooks, console_url, WindowPayload{mode, gateway_url, bridge_url, bridge_token});
      bring_forward(*main);
    }
    // app and the shared hooks are captured by value because the thread can go on after this
    // function has returned.
    sync::spawn_background("page-guards", [app, hooks] { keep_page_guards(app, hooks); });
    offer_setup(app, *hooks);
  } else if (main) {
    const std::string offline = offline_url();
    auto current = main->url();
    // A failed retry while the offline page is showing neither reloads it nor raises the window
    // again.
    if (!current || *current != offline) {
      (void)main->navigate(offline);
      bring_forward(*main);
    }
  }
  return report;
}

ConnectionReport retry_console(const webview::App& app, const supervisor::Supervisor& s, SharedHooks hooks) {
  return show_main_with(app, std::move(hooks), s.console_url(), s.gateway_url(), s.bridge_url(), s.bridge_token(), s.runtime_mode());
}

void show_splash_error(const webview::App& app, const std::string& message) {
  auto main = app.window(kMain);
  if (!main) return;
  (void)main->eval(splash_error_script(message));
  (void)main->show();
}

void keep_page_guards(webview::App app, SharedHooks given) {
  const SharedHooks hooks = or_defaults(std::move(given));
  const std::string script = page_guard_script();
  for (int round = 1; round <= kGuardRounds; ++round) {
    if (!sync::pause(round <= kShortRounds ? hooks->guard_short_pause : hooks->guard_long_pause)) return;
    // The window is looked up anew each round, so one that is missing now can still be served
    // later.
    if (auto main = app.window(kMain)) (void)main->eval(script);
  }
}

// Each function holds its own share of the supervisor, which thus lives as long as the Runtime,
// and asks it when called, so the addresses are those of that moment.
Runtime runtime_of(std::shared_ptr<supervisor::Supervisor> s) {
  return Runtime{[s] { return s->start_all(); },   [s] { return s->console_url(); },
                 [s] { return s->gateway_url(); }, [s] { return s->bridge_url(); },
                 [s] { return s->bridge_token(); }, [s] { return s->runtime_mode(); }};
}

void start_services(webview::App app, Runtime runtime, std::function<void()> start_reconnect, SharedHooks hooks,
                    Fallback fallback) {
  auto started = runtime.start_all();
  if (started) {
    const std::string gateway = runtime.gateway_url();
    const std::string console = runtime.console_url();
    (void)app.emit("backend-ready", gateway);
    show_main_with(app, hooks, console, gateway, runtime.bridge_url(), runtime.bridge_token(), runtime.runtime_mode());
    // Runs even when the console did not answer the probe; only a failed start skips it.
    if (start_reconnect) start_reconnect();
    return;
  }
  const std::string error = started.error();
  (void)app.emit("backend-error", error);
  show_splash_error(app, error);
  // Either answer is enough, and the root is asked only when the health address fails. If neither
  // answers, the hosted console is tried, so main can move on from the error just shown in both
  // cases.
  const bool local = supervisor::http_url_ok(fallback.local_console + "/api/health") ||
                     supervisor::http_url_ok(fallback.local_console + "/");
  if (local)
    show_main_with(app, hooks, fallback.local_console, fallback.local_gateway, fallback.bridge, "", "local");
  else
    show_main_with(app, hooks, supervisor::hosted_console_origin(), supervisor::hosted_gateway_origin(),
                   fallback.bridge, "", "hosted");
}

void start_services(webview::App app, std::shared_ptr<supervisor::Supervisor> supervisor,
                    std::function<void()> start_reconnect, SharedHooks hooks) {
  start_services(std::move(app), runtime_of(std::move(supervisor)), std::move(start_reconnect), std::move(hooks));
}

}  // namespace vtr::handover
