// App: creation, run(), the handlers, and what the program asks of the whole application.
#include "platform/webview/app.hpp"
#include "platform/webview/url_scheme.hpp"
#include "platform/webview/termination.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>

#include "common/process/process.hpp"
#include "common/url/url.hpp"
#include "platform/webview/core.hpp"
#include "platform/webview/driver.hpp"

namespace webview {
namespace detail {
namespace {
// Applications live for the whole process; keeping them reachable spares handlers and states
// that hold the App from being reported as leaked cycles at exit.
void keep_for_process(std::shared_ptr<Core> core) {
  // Allocated with new and never deleted, so static destruction at exit does not release the
  // cores. Each successful App::create adds one for good.
  static auto* keep = new std::vector<std::shared_ptr<Core>>();
  static std::mutex mu;
  std::lock_guard lock(mu);
  keep->push_back(std::move(core));
}
}  // namespace
}  // namespace detail

// Labels are how windows are found and addressed, so duplicates are refused before the core
// exists, and a failed create leaves nothing kept for the process.
vtr::Result<App> App::create(AppConfig config) {
  std::set<std::string> labels;
  for (const auto& w : config.windows)
    if (!labels.insert(w.label).second) return vtr::err("the window label `" + w.label + "` is used twice");
  auto core = std::make_shared<detail::Core>(std::move(config));
  detail::keep_for_process(core);
  return App(core);
}

// These setters store without taking the core's lock, so they belong before the loop and other
// threads start using the handlers.
void App::on_setup(std::function<vtr::Status(App&)> h) { core_->on_setup = std::move(h); }
void App::on_run_event(std::function<void(const App&, RunEvent&)> h) { core_->on_run = std::move(h); }
void App::on_window_event(std::function<void(const App&, const Window&, WindowEvent&)> h) { core_->on_window = std::move(h); }
void App::on_menu_event(std::function<void(const App&, const std::string&)> h) { core_->on_menu = std::move(h); }
void App::on_tray_menu_event(std::function<void(const App&, const std::string&)> h) { core_->on_tray_menu = std::move(h); }
void App::on_tray_icon_event(std::function<void(const App&, const TrayIconEvent&)> h) { core_->on_tray_icon = std::move(h); }
// begin() checks whether this handler is set to decide on single instance, so register it before
// begin(), not merely before run().
void App::on_second_instance(std::function<void(const App&, const SecondLaunch&)> h) { core_->on_second = std::move(h); }
void App::set_dispatcher(Dispatcher d) { core_->dispatcher = std::move(d); }

namespace {
// The command line without the program name. The size test keeps an empty argv from stepping past
// its end.
std::vector<std::string> launch_args(const detail::Core& c) {
  return {c.argv.size() > 1 ? c.argv.begin() + 1 : c.argv.end(), c.argv.end()};
}
}  // namespace

std::optional<int> App::begin() {
  auto core = core_;
  auto& c = *core;
  if (c.begun) return c.ended;
  c.begun = true;
  // The lambda gives every early return one meaning: 1 for a failed start, 0 for a launch handed
  // over, nothing to go on. The result is stored, so repeated calls do not start the backend
  // again, and the signal handling below is settled once from it.
  c.ended = [&]() -> std::optional<int> {
    if (auto started = c.backend->start(); !started) {
      std::cerr << started.error() << "\n";
      return 1;
    }
    c.main_thread = std::this_thread::get_id();
    if (!c.on_second) return std::nullopt;
    auto path = c.config.single_instance_path ? vtr::Result<std::string>(*c.config.single_instance_path)
                                              : SingleInstance::default_path(c.config.identifier);
    // Running on without the instance would let a second one share this one's data.
    if (!path) {
      std::cerr << "single instance unavailable: " << path.error() << "; this launch ends\n";
      return 1;
    }
    char cwd[4096];
    // What a running instance is told about this launch. The folder is left empty when getcwd
    // fails, for example because the path does not fit the buffer.
    SecondLaunch self{launch_args(c), ::getcwd(cwd, sizeof cwd) ? cwd : ""};
    // Weak, because the core comes to own the instance this callback is given to; a strong
    // reference could keep the two alive through each other.
    std::weak_ptr<detail::Core> weak = core;
    // Held from before the socket is bound, so that a termination in between is kept for the
    // watch below rather than ending the process with its socket left behind.
    detail::hold_termination_signals();
    // The slot goes with the launch until it is carried out, which bounds how many wait. The
    // links are read here, on the listener's thread, so that a long one never holds the main
    // thread.
    auto got = SingleInstance::acquire(*path, self, [weak](SecondLaunch l, SingleInstance::Slot slot) {
      if (auto k = weak.lock()) {
        auto links = k->deep_links(l.args);
        // The posted task holds the core strongly, so it survives until the launch is delivered on
        // the main thread. It is mutable so that it can give up the slot as soon as delivery
        // returns, rather than when the task itself is destroyed.
        k->post([k, l = std::move(l), links = std::move(links), slot = std::move(slot)]() mutable {
          k->deliver_second_launch(l, links);
          slot.reset();
        });
      }
    });
    if (!got) {
      std::cerr << "single instance unavailable: " << got.error() << "; this launch ends\n";
      return 1;
    }
    if (got->forwarded) return 0;
    if (!got->unanswered.empty()) {
      std::cerr << got->unanswered << "; this launch ends\n";
      return 1;
    }
    // Reached only when the launch was neither forwarded nor left unanswered. The core holds the
    // instance from here until teardown() or restart() releases it.
    c.instance = std::move(got->primary);
    return std::nullopt;
  }();
  if (!c.ended) {
    // From here a termination asks the loop to exit, so that the instance's place is given up
    // even when it comes while the program still builds what it runs with.
    std::weak_ptr<detail::Core> weak_core = core;
    // Takes the same road as App::exit with code 0, and is posted so that the request is handled
    // on the main thread.
    detail::watch_termination_signals([weak_core](int) {
      if (auto k = weak_core.lock()) k->post([k] { k->request_exit(0); });
    });
  } else {
    // Also reached when the backend failed to start, before a hold was taken, so this call must
    // cope with there being none.
    detail::end_termination_hold();
  }
  return c.ended;
}

// Windows come first, then setup, then the queued ready event and this launch's links, and only
// then the loop. Setup can therefore look up the configured windows, and a failure in either step
// ends with code 1 before the loop starts.
int App::run() {
  auto core = core_;
  auto& c = *core;
  if (auto ended = begin()) return *ended;
  // Set again because an earlier begin() returns its stored answer above without recording the
  // thread that calls run().
  c.main_thread = std::this_thread::get_id();
  std::vector<std::string> args = launch_args(c);
  c.running = true;
  // Shared by every way out of run() after this point. The instance is released last, so its place
  // is given up only after the queue is closed and the driver stopped. Driver and instance are
  // both optional, hence the tests.
  auto teardown = [&] {
    c.running = false;
    c.backend->close_queue();
    if (c.driver) c.driver->stop();
    if (c.instance) c.instance->release();
  };

#ifdef VELTRANE_TEST_HOOKS
  // A configured path wins over the environment, and an empty variable counts as not set.
  std::optional<std::string> driver_path = c.config.driver_socket;
  if (!driver_path)
    if (const char* env = std::getenv("VELTRANE_DRIVER_SOCKET"); env && *env) driver_path = env;
  if (driver_path) {
    auto d = detail::DriverServer::start(*driver_path, core);
    if (!d) {
      std::cerr << "test driver: " << d.error() << "\n";
      teardown();
      return 1;
    }
    c.driver = std::move(*d);
  }
#endif

  for (const auto& wc : c.config.windows) {
    if (auto w = c.add_window(wc); !w) {
      std::cerr << w.error() << "\n";
      teardown();
      return 1;
    }
  }
  if (c.on_setup) {
    App self(core);
    auto s = c.on_setup(self);
    if (!s) {
      std::cerr << "setup failed: " << s.error() << "\n";
      teardown();
      return 1;
    }
  }
  // Queued ahead of the launch's own links, and posted rather than called so that the handler runs
  // from the loop.
  c.post([core] {
    RunEvent ev;
    ev.kind = RunEvent::Kind::ready;
    core->fire_run_event(ev);
  });
  // Only links on this process's own command line; those of later launches arrive through the
  // callback given to SingleInstance::acquire.
  if (auto links = c.deep_links(args); !links.empty()) c.post([core, links] { core->deliver_opened(links); });
  c.backend->run_loop();
  teardown();
  return c.exit_code;
}

const AppConfig& App::config() const { return core_->config; }

// The handle carries the core and the label, not a pointer into the window list, so it may outlive
// its window; exists() tells whether the window is still there.
std::optional<Window> App::window(std::string_view label) const {
  std::lock_guard lock(core_->mu);
  if (core_->find(std::string(label))) return Window(core_, std::string(label));
  return std::nullopt;
}

std::vector<Window> App::windows() const {
  std::lock_guard lock(core_->mu);
  std::vector<Window> out;
  for (const auto& w : core_->windows) out.push_back(Window(core_, w.config.label));
  return out;
}

vtr::Result<Window> App::create_window(WindowConfig config) const { return core_->add_window(std::move(config)); }

// Labels are collected and the event recorded under the lock, but delivery waits until it is
// released. With no windows this succeeds without delivering anything.
vtr::Status App::emit(const std::string& event, const nlohmann::ordered_json& payload) const {
  std::vector<std::string> labels;
  {
    std::lock_guard lock(core_->mu);
    for (const auto& w : core_->windows) {
      labels.push_back(w.config.label);
      core_->record_event(w.config.label, event, payload);
    }
  }
  // Outside the lock, so a backend that takes it again or is slow blocks nobody. A window may
  // close in between, so deliver_event can be given a label that no longer exists.
  for (const auto& l : labels) core_->backend->deliver_event(l, event, payload);
  return {};
}

vtr::Status App::emit_to(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload) const {
  {
    std::lock_guard lock(core_->mu);
    // Unlike emit(), which accepts having no receiver, a label without a window is an error here,
    // and nothing is recorded or delivered.
    if (!core_->find(label)) return vtr::err(detail::missing_window(label));
    core_->record_event(label, event, payload);
  }
  core_->backend->deliver_event(label, event, payload);
  return {};
}

// Repeated calls add nothing. Origins are compared as exact text, so two spellings of one origin
// are two entries.
void App::add_page_origin(const std::string& origin) const {
  std::lock_guard lock(core_->mu);
  if (std::find(core_->page_origins.begin(), core_->page_origins.end(), origin) == core_->page_origins.end())
    core_->page_origins.push_back(origin);
}

void App::run_on_main(std::function<void()> fn) const { core_->post(std::move(fn)); }

// False until run() sets `running`, even on the thread that called begin(), and false again once
// teardown has begun.
bool App::on_main_thread() const { return core_->running && std::this_thread::get_id() == core_->main_thread; }

// emplace never replaces: a second value of a type is refused, and whoever already holds the first
// keeps sharing it with later callers.
bool App::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->mu);
  return core_->states.emplace(type, std::move(value)).second;
}

// Keyed by the exact type given to manage(), which is what makes the cast back in state<T>()
// valid. A value managed as a base class is not found under its derived class.
std::shared_ptr<void> App::state_any(std::type_index type) const {
  std::lock_guard lock(core_->mu);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

// The task captures a copy of the core pointer instead of `this`, since the App value may be gone
// when it runs.
void App::exit(int code) const {
  auto core = core_;
  core->post([core, code] { core->request_exit(code); });
}

void App::restart() const {
  auto& c = *core_;
  // The new instance must find the single-instance and driver sockets free.
  if (c.instance) c.instance->release();
  if (c.driver) c.driver->close_listener();
  // The quit's teardown does not run here; what it would remove outside the process goes now.
  c.backend->remove_own_files();
  // The arguments are passed without the program name, which the executable path supplies.
  std::vector<std::string> args = launch_args(c);
  vtr::process::Command cmd(c.exe_path, args);
  // A failed start is only printed: the sockets are already given up, so this process ends either
  // way.
  if (auto child = vtr::process::spawn(cmd); !child) std::cerr << "restart failed: " << child.error() << "\n";
  // _Exit skips destructors and exit handlers and need not flush C streams, so buffered output is
  // written out first.
  std::fflush(nullptr);
  std::_Exit(0);
}

// Shown without holding the lock, and recorded only when the backend accepted it; a failed
// notification leaves no record.
vtr::Status App::notify(const Notification& n) const {
  auto s = core_->backend->show_notification(n);
  if (!s) return s;
  std::lock_guard lock(core_->mu);
  detail::keep_newest(core_->notifications, n);
  return {};
}

// The default folder is looked up only without an override, so a failure there cannot affect a
// program that configures its own.
vtr::Result<Autostart> App::autostart() const {
  std::string folder;
  if (core_->config.autostart_folder) {
    folder = *core_->config.autostart_folder;
  } else {
    auto f = Autostart::default_folder();
    if (!f) return vtr::err(f.error());
    folder = *f;
  }
  return Autostart(core_->config.product_name, core_->exe_path, folder);
}

namespace {
vtr::Status open_with(detail::Core& c, const std::string& target,
                      std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
  // A shared copy taken under the lock keeps the opener alive if set_opener() replaces it
  // meanwhile, and the lock is not held while the opener runs or is waited for.
  std::shared_ptr<Opener> opener;
  {
    std::lock_guard lock(c.mu);
    opener = c.opener;
  }
  auto s = check_open_target(target);
  // A target that check_open_target refuses never reaches the opener, but is still recorded below
  // with its error. A wait of zero or less uses open(), which is given no time limit; 2000 ms
  // would go to open_checked().
  if (s) s = wait.count() > 0 ? opener->open_checked(target, wait) : opener->open(target);
  std::lock_guard lock(c.mu);
  detail::keep_newest(c.openings, detail::OpeningRecord{target, s.ok(), s.ok() ? std::string() : s.error()});
  return s;
}
}  // namespace

vtr::Status App::open_url(const std::string& url) const { return open_with(*core_, url); }
vtr::Status App::open_url(const std::string& url, std::chrono::milliseconds wait) const {
  return open_with(*core_, url, wait);
}
vtr::Status App::register_url_scheme(const std::string& scheme) const {
  // Qualified because the member function of the same name hides the free one.
  return webview::register_url_scheme(core_->config.product_name, core_->exe_path, scheme);
}
vtr::Status App::open_path(const std::string& path) const { return open_with(*core_, path); }

void App::set_opener(std::shared_ptr<Opener> opener) const {
  std::lock_guard lock(core_->mu);
  // Null brings the system opener back instead of being stored, since open_with() dereferences the
  // opener without a test.
  core_->opener = opener ? std::move(opener) : system_opener();
}

void App::set_menu(Menu menu) const {
  {
    std::lock_guard lock(core_->mu);
    core_->menu = std::move(menu);
  }
  // Called after the lock is released, so that a backend reading the new menu through menu(),
  // which takes the same lock, is not blocked. set_tray() keeps the same order.
  core_->backend->menus_changed();
}

std::optional<Menu> App::menu() const {
  std::lock_guard lock(core_->mu);
  return core_->menu;
}

void App::set_tray(TrayIcon tray) const {
  {
    std::lock_guard lock(core_->mu);
    core_->tray = std::move(tray);
  }
  core_->backend->menus_changed();
}

std::optional<TrayIcon> App::tray() const {
  std::lock_guard lock(core_->mu);
  return core_->tray;
}

// The response starts as 404 and stays so for a foreign or unparsable address, a missing table or
// an unknown path; 500 is kept for a table that fails to deliver.
App::Response App::serve(std::string_view url) const {
  Response r;
  auto parsed = vtr::url::parse(url);
  if (!parsed || !is_own_page(*parsed)) return r;
  // Decoded before the lookup, so "/a%20b.html" asks the table for "/a b.html". The bare root
  // stands for the index page.
  std::string path = vtr::url::percent_decode(parsed->pathname());
  if (path.empty() || path == "/") path = "/index.html";
  // Not owned by the core, which lives as long as the process, so the table must outlast any
  // serving of pages.
  const AssetTable* table = core_->config.assets;
  if (!table) return r;
  auto asset = table->get(path);
  // Two layers: the outer result reports a failed read, the inner one is empty when the table has
  // no such path.
  if (!asset) {
    r.status = 500;
    r.mime = "text/plain";
    r.body = asset.error();
    return r;
  }
  if (!*asset) return r;
  r.status = 200;
  r.mime = (*asset)->mime;
  r.body = std::move((*asset)->body);
  return r;
}

void App::handle_call(const Invocation& call, std::function<void(CommandResult)> answer) const {
  if (auto refused = nesting_rejection(call.command, call.args)) {
    answer(vtr::err(std::move(*refused)));
    return;
  }
  auto core = core_;
  Invocation inv = call;
  // Recomputed from the page address, so whatever value the backend left in this field does not
  // count.
  inv.own_page = is_own_page(inv.page_url);
  // Commands get an empty object in place of null, so looking up a key finds it missing rather
  // than meeting a value of another type.
  if (inv.args.is_null()) inv.args = Json::object();
  // Comes before any name lookup, so an unknown command that no grant names is answered as not
  // allowed. "Not found" is reported only for commands the access list lets through.
  if (!core->config.acl.allows(inv.command, inv.window, inv.page_url)) {
    answer(vtr::err(acl_rejection(inv.command)));
    return;
  }
  const auto& fw = framework_commands();
  if (std::find(fw.begin(), fw.end(), inv.command) != fw.end()) {
    answer(core->framework_command(inv));
    return;
  }
  if (core->dispatcher) {
    // The dispatcher may keep a copy and answer later. Since a Reply answers once, the rejection
    // below has no effect if the dispatcher answered and still returned false.
    Reply reply(answer);
    if (core->dispatcher(*this, inv, reply)) return;
    reply.reject(not_found_rejection(inv.command));
    return;
  }
  answer(vtr::err(not_found_rejection(inv.command)));
}

}  // namespace webview
