#include "platform/webview/app.hpp"
#include "platform/webview/url_scheme.hpp"
#include "platform/webview/termination.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>

#include "common/json/json.hpp"
#include "common/process/process.hpp"
#include "common/sync/thread.hpp"
#include "common/url/url.hpp"
#include "platform/webview/app_origin.hpp"
#include "platform/webview/core.hpp"
#include "platform/webview/driver.hpp"
#include "platform/webview/page_script.hpp"

namespace webview {
namespace detail {

namespace {
constexpr std::size_t kMaxEvents = 10000;
}  // namespace

namespace {

std::string missing_window(const std::string& label) { return "window `" + label + "` does not exist"; }

std::vector<std::string> read_cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string read_exe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Applications live for the whole process; keeping them reachable spares handlers and states
// that hold the App from being reported as leaked cycles at exit.
void keep_for_process(std::shared_ptr<Core> core) {
  static auto* keep = new std::vector<std::shared_ptr<Core>>();
  static std::mutex mu;
  std::lock_guard lock(mu);
  keep->push_back(std::move(core));
}
}  // namespace

// --- headless backend: a queue on the main thread ---
namespace {
class HeadlessBackend : public Backend {
 public:
  explicit HeadlessBackend(Core& core) : Backend(core) {}
  bool post(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    q_.push_back(std::move(fn));
    cv_.notify_one();
    return true;
  }
  void run_loop() override {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return quit_ || !q_.empty(); });
        if (quit_) return;
        fn = std::move(q_.front());
        q_.pop_front();
      }
      fn();
    }
  }
  void quit_loop() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  void close_queue() override {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      dropped.swap(q_);
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool quit_ = false;
  bool closed_ = false;
};
}  // namespace

std::unique_ptr<Backend> make_headless_backend(Core& core) { return std::make_unique<HeadlessBackend>(core); }

void Backend::user_close(const std::string& label, std::function<void(bool)> done) { done(core_.request_close(label)); }

vtr::Status Backend::click(bool tray, const std::string& id) {
  return tray ? core_.click_tray_menu(id) : core_.click_menu(id);
}

void Backend::page_eval(const std::string&, const std::string&, std::chrono::milliseconds,
                        std::function<void(vtr::Result<Json, std::string>)> done) {
  done(vtr::err(std::string("page_eval needs the gtk web view")));
}

namespace {
// Release builds draw real windows; test builds stay headless unless a test asks for gtk.
std::unique_ptr<Backend> make_backend(Core& core) {
#ifdef VELTRANE_TEST_HOOKS
  const char* want = std::getenv("VELTRANE_TEST_WEBVIEW");
  if (!want || std::string_view(want) != "gtk") return make_headless_backend(core);
#endif
  return make_gtk_backend(core);
}
}  // namespace

// --- worker pool: grows while every worker is busy, so a long command never starves others ---
void WorkerPool::submit(std::function<void()> fn) {
  auto sh = sh_;
  std::lock_guard lock(sh->mu);
  if (sh->stopping) return;
  sh->tasks.push_back(std::move(fn));
  if (sh->idle == 0) {
    ++sh->threads;
    // A command still running when the program ends is waited for before statics go.
    vtr::sync::spawn_background("command-worker", [sh] {
      std::unique_lock lock(sh->mu);
      for (;;) {
        ++sh->idle;
        sh->cv.wait(lock, [&] { return sh->stopping || !sh->tasks.empty(); });
        --sh->idle;
        if (sh->tasks.empty()) break;
        auto task = std::move(sh->tasks.front());
        sh->tasks.pop_front();
        lock.unlock();
        task();
        lock.lock();
      }
      --sh->threads;
    });
  } else {
    sh->cv.notify_one();
  }
}

void WorkerPool::stop() {
  std::lock_guard lock(sh_->mu);
  sh_->stopping = true;
  sh_->tasks.clear();
  sh_->cv.notify_all();
}

// --- core ---
Core::Core(AppConfig c) : config(std::move(c)), backend(make_backend(*this)) {
  argv = config.argv ? *config.argv : read_cmdline();
  exe_path = read_exe();
  if (exe_path.empty() && !argv.empty()) exe_path = argv.front();
  opener = system_opener();
}

Core::~Core() = default;

void Core::post(std::function<void()> fn) { backend->post(std::move(fn)); }

WindowRecord* Core::find(const std::string& label) {
  for (auto& w : windows)
    if (w.config.label == label) return &w;
  return nullptr;
}

vtr::Result<std::string> Core::resolve_address(const std::string& url) const {
  static const auto base = vtr::url::parse(std::string(origin::kCustomOrigin) + "/");
  auto parsed = vtr::url::parse(url, &*base);
  if (!parsed) return vtr::err(parsed.error());
  return parsed->href();
}

std::vector<std::pair<std::string, bool>> Core::set_focus(const std::string& label, bool focused) {
  std::vector<std::pair<std::string, bool>> changes;
  for (auto& w : windows) {
    bool want = w.config.label == label ? focused : (focused ? false : w.focused);
    if (w.focused != want) {
      w.focused = want;
      changes.emplace_back(w.config.label, want);
    }
  }
  return changes;
}

void Core::fire_focus_events(std::vector<std::pair<std::string, bool>> changes) {
  if (changes.empty()) return;
  auto self = shared_from_this();
  post([self, changes = std::move(changes)] {
    for (const auto& [label, focused] : changes) {
      WindowEvent ev;
      ev.kind = WindowEvent::Kind::focused;
      ev.focused = focused;
      self->fire_window_event(label, ev);
    }
  });
}

vtr::Status Core::change(const std::string& label, const std::function<void(WindowRecord&)>& fn) {
  {
    std::lock_guard lock(mu);
    WindowRecord* w = find(label);
    if (!w) return vtr::err(missing_window(label));
    fn(*w);
  }
  backend->window_changed(label);
  return {};
}

vtr::Result<Window> Core::add_window(WindowConfig wc) {
  if (wc.label.empty()) return vtr::err("a window needs a label");
  auto address = resolve_address(wc.url);
  if (!address) return vtr::err("window `" + wc.label + "`: " + address.error());
  std::vector<std::pair<std::string, bool>> changes;
  const std::string label = wc.label;
  {
    std::lock_guard lock(mu);
    if (find(label)) return vtr::err("a window with the label `" + label + "` already exists");
    WindowRecord w;
    w.url = *address;
    w.title = wc.title;
    w.visible = wc.visible;
    keep_newest(w.navigations, *address);
    w.init_scripts.push_back(page_object_script());
    w.init_scripts.insert(w.init_scripts.end(), wc.init_scripts.begin(), wc.init_scripts.end());
    w.config = std::move(wc);
    bool focus = w.visible && w.config.focused;
    windows.push_back(std::move(w));
    if (focus) changes = set_focus(label, true);
  }
  backend->window_created(label);
  fire_focus_events(std::move(changes));
  return window_handle(label);
}

void Core::record_event(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload) {
  events.push_back({next_event_seq++, label, event, payload});
  while (events.size() > kMaxEvents) events.pop_front();
}

void Core::fire_window_event(const std::string& label, WindowEvent& ev) {
  if (on_window) on_window(app(), window_handle(label), ev);
}

void Core::fire_run_event(RunEvent& ev) {
  if (on_run) on_run(app(), ev);
}

bool Core::request_close(const std::string& label) {
  {
    std::lock_guard lock(mu);
    if (!find(label)) return false;
  }
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::close_requested;
  fire_window_event(label, ev);
  if (ev.prevented) return false;
  destroy_window(label);
  return true;
}

void Core::destroy_window(const std::string& label) {
  bool last = false;
  {
    std::lock_guard lock(mu);
    auto it = std::find_if(windows.begin(), windows.end(), [&](const WindowRecord& w) { return w.config.label == label; });
    if (it == windows.end()) return;
    windows.erase(it);
    last = windows.empty();
  }
  backend->window_destroyed(label);
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::destroyed;
  fire_window_event(label, ev);
  if (last) request_exit(std::nullopt);
}

bool Core::request_exit(std::optional<int> code) {
  if (!running) return true;
  RunEvent req;
  req.kind = RunEvent::Kind::exit_requested;
  req.code = code;
  fire_run_event(req);
  if (req.prevented) return false;
  RunEvent done;
  done.kind = RunEvent::Kind::exit;
  fire_run_event(done);
  exit_code = code.value_or(0);
  running = false;
  backend->quit_loop();
  return true;
}

std::vector<std::string> Core::deep_links(const std::vector<std::string>& args) const {
  std::vector<std::string> out;
  for (const auto& a : args) {
    auto u = vtr::url::parse(a);
    if (u && std::find(config.deep_link_schemes.begin(), config.deep_link_schemes.end(), u->scheme) !=
                 config.deep_link_schemes.end())
      out.push_back(a);
  }
  return out;
}

void Core::deliver_opened(const std::vector<std::string>& urls) {
  RunEvent ev;
  ev.kind = RunEvent::Kind::opened;
  ev.urls = urls;
  fire_run_event(ev);
}

void Core::deliver_second_launch(const SecondLaunch& launch) {
  {
    std::lock_guard lock(mu);
    keep_newest(launches, launch);
  }
  if (on_second) on_second(app(), launch);
  auto links = deep_links(launch.args);
  if (!links.empty()) deliver_opened(links);
}

vtr::Status Core::click_menu(const std::string& id) {
  std::optional<MenuItem> item;
  {
    std::lock_guard lock(mu);
    if (menu)
      if (const MenuItem* m = menu->find(id)) item = *m;
  }
  if (item && item->kind == MenuItem::Kind::submenu) return vtr::err("menu entry `" + id + "` is a submenu");
  if (item && !item->enabled) return vtr::err("menu item `" + id + "` is disabled");
  if (item && item->kind == MenuItem::Kind::predefined) {
    if (item->role == "quit") request_exit(0);
    if (item->role == "close_window" || item->role == "minimize") {
      std::string focused;
      {
        std::lock_guard lock(mu);
        for (auto& w : windows)
          if (w.focused) focused = w.config.label;
      }
      if (!focused.empty() && item->role == "close_window") request_close(focused);
      if (!focused.empty() && item->role == "minimize") (void)window_handle(focused).minimize();
    }
    return {};
  }
  if (on_menu) on_menu(app(), id);
  return {};
}

vtr::Status Core::click_tray_menu(const std::string& id) {
  std::optional<MenuItem> item;
  {
    std::lock_guard lock(mu);
    if (!tray) return vtr::err("there is no tray icon");
    if (const MenuItem* m = tray->menu.find(id)) item = *m;
  }
  if (item && item->kind == MenuItem::Kind::submenu) return vtr::err("tray entry `" + id + "` is a submenu");
  if (item && !item->enabled) return vtr::err("tray entry `" + id + "` is disabled");
  if (on_tray_menu) on_tray_menu(app(), id);
  return {};
}

void Core::click_tray_icon(const TrayIconEvent& ev) {
  if (on_tray_icon) on_tray_icon(app(), ev);
}

// --- the framework's own page commands ---
namespace {
vtr::Result<std::string, std::string> string_arg(const Invocation& inv, const std::string& key) {
  if (!inv.args.is_object() || !inv.args.contains(key))
    return vtr::err(invalid_args(inv.command, key, missing_key_reason(inv.command, key)));
  const Json& v = inv.args[key];
  if (!v.is_string()) return vtr::err(invalid_args(inv.command, key, "expected a string"));
  return v.get<std::string>();
}

vtr::Result<std::int64_t, std::string> int_arg(const Invocation& inv, const std::string& key) {
  if (!inv.args.is_object() || !inv.args.contains(key))
    return vtr::err(invalid_args(inv.command, key, missing_key_reason(inv.command, key)));
  const Json& v = inv.args[key];
  if (!v.is_number_integer()) return vtr::err(invalid_args(inv.command, key, "expected an integer"));
  return v.get<std::int64_t>();
}

CommandResult status_result(const vtr::Status& s) {
  if (!s) return vtr::err(s.error());
  return Json(nullptr);
}

template <class T>
CommandResult value_result(const vtr::Result<T>& r) {
  if (!r) return vtr::err(r.error());
  return Json(*r);
}
}  // namespace

CommandResult Core::framework_command(const Invocation& inv) {
  const std::string& c = inv.command;
  App a = app();
  Window w = window_handle(inv.window);
  if (c == "app.version") return Json(config.version);
  if (c == "app.name") return Json(config.product_name);
  if (c == "event.listen" || c == "event.unlisten") {
    auto event = string_arg(inv, "event");
    if (!event) return vtr::err(event.error());
    auto handler = int_arg(inv, "handler");
    if (!handler) return vtr::err(handler.error());
    std::lock_guard lock(mu);
    WindowRecord* rec = find(inv.window);
    if (!rec) return vtr::err(missing_window(inv.window));
    if (c == "event.listen") {
      rec->listeners[*event].insert(*handler);
    } else if (auto it = rec->listeners.find(*event); it != rec->listeners.end()) {
      it->second.erase(*handler);
      if (it->second.empty()) rec->listeners.erase(it);
    }
    return Json(*handler);
  }
  if (c == "event.emit" || c == "event.emit_to") {
    auto event = string_arg(inv, "event");
    if (!event) return vtr::err(event.error());
    Json payload = inv.args.is_object() && inv.args.contains("payload") ? inv.args["payload"] : Json(nullptr);
    if (c == "event.emit") return status_result(a.emit(*event, payload));
    auto target = string_arg(inv, "target");
    if (!target) return vtr::err(target.error());
    return status_result(a.emit_to(*target, *event, payload));
  }
  if (c == "window.title") return value_result(w.title());
  if (c == "window.url") return value_result(w.url());
  if (c == "window.is_visible") return value_result(w.is_visible());
  if (c == "window.is_focused") return value_result(w.is_focused());
  if (c == "window.is_minimized") return value_result(w.is_minimized());
  if (c == "window.show") return status_result(w.show());
  if (c == "window.hide") return status_result(w.hide());
  if (c == "window.focus") return status_result(w.focus());
  if (c == "window.close") return status_result(w.close());
  if (c == "window.minimize") return status_result(w.minimize());
  if (c == "window.unminimize") return status_result(w.unminimize());
  if (c == "window.set_title") {
    auto title = string_arg(inv, "title");
    if (!title) return vtr::err(title.error());
    return status_result(w.set_title(*title));
  }
  if (c == "notification.notify") {
    auto title = string_arg(inv, "title");
    if (!title) return vtr::err(title.error());
    std::string body;
    if (inv.args.is_object() && inv.args.contains("body") && inv.args["body"].is_string())
      body = inv.args["body"].get<std::string>();
    return status_result(a.notify({*title, body}));
  }
  if (c == "notification.is_permission_granted") return Json(true);
  if (c == "notification.request_permission") return Json("granted");
  if (c == "autostart.enable" || c == "autostart.disable" || c == "autostart.is_enabled") {
    auto as = a.autostart();
    if (!as) return vtr::err(as.error());
    if (c == "autostart.enable") return status_result(as->enable());
    if (c == "autostart.disable") return status_result(as->disable());
    return value_result(as->is_enabled());
  }
  if (c == "process.exit") {
    int code = 0;
    if (inv.args.is_object() && inv.args.contains("code") && inv.args["code"].is_number_integer())
      code = inv.args["code"].get<int>();
    a.exit(code);
    return Json(nullptr);
  }
  if (c == "process.restart") a.restart();
  if (c == "shell.open") {
    auto target = string_arg(inv, "path");
    if (!target) return vtr::err(target.error());
    // Pages may only hand web and mail addresses to the desktop's opener, never files or
    // other handlers' schemes.
    auto u = vtr::url::parse(*target);
    static const std::vector<std::string> allowed = {"http", "https", "mailto", "tel"};
    if (!u || std::find(allowed.begin(), allowed.end(), u->scheme) == allowed.end())
      return vtr::err("shell.open only opens http, https, mailto and tel addresses");
    return status_result(a.open_url(*target));
  }
  return vtr::err(not_found_rejection(c));
}

}  // namespace detail

// --- Reply ---
struct Reply::State {
  std::function<void(CommandResult)> send;
  std::atomic<bool> done{false};
};

Reply::Reply(std::function<void(CommandResult)> send) : st_(std::make_shared<State>()) { st_->send = std::move(send); }
void Reply::resolve(Json value) const { send(CommandResult(std::move(value))); }
void Reply::reject(std::string message) const { send(vtr::err(std::move(message))); }
void Reply::send(CommandResult result) const {
  if (st_->done.exchange(true)) return;
  st_->send(std::move(result));
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::optional<std::string> nesting_rejection(std::string_view command, const Json& args) {
  const int limit = vtr::json::ParseOptions{}.max_depth;
  if (!vtr::json::nested_deeper_than(args, limit)) return std::nullopt;
  std::string key = "args";
  if (args.is_object())
    for (const auto& [k, v] : args.items())
      if (vtr::json::nested_deeper_than(v, limit - 1)) {
        key = k;
        break;
      }
  return invalid_args(command, key, "nesting deeper than " + std::to_string(limit) + " levels");
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

// --- Window ---
using detail::WindowRecord;

bool Window::exists() const {
  std::lock_guard lock(core_->mu);
  return core_->find(label_) != nullptr;
}

vtr::Result<std::string> Window::url() const {
  std::lock_guard lock(core_->mu);
  if (auto* w = core_->find(label_)) return w->url;
  return vtr::err(detail::missing_window(label_));
}

vtr::Result<std::string> Window::title() const {
  std::lock_guard lock(core_->mu);
  if (auto* w = core_->find(label_)) return w->title;
  return vtr::err(detail::missing_window(label_));
}

namespace {
template <class F>
vtr::Result<bool> read_flag(detail::Core& core, const std::string& label, F f) {
  std::lock_guard lock(core.mu);
  if (auto* w = core.find(label)) return f(*w);
  return vtr::err(detail::missing_window(label));
}
}  // namespace

vtr::Result<bool> Window::is_visible() const { return read_flag(*core_, label_, [](auto& w) { return w.visible; }); }
vtr::Result<bool> Window::is_focused() const { return read_flag(*core_, label_, [](auto& w) { return w.focused; }); }
vtr::Result<bool> Window::is_minimized() const { return read_flag(*core_, label_, [](auto& w) { return w.minimized; }); }

vtr::Status Window::navigate(const std::string& url) {
  auto address = core_->resolve_address(url);
  if (!address) return vtr::err(address.error());
  auto s = core_->change(label_, [&](WindowRecord& w) {
    w.url = *address;
    detail::keep_newest(w.navigations, *address);
    w.listeners.clear();  // the new page starts without listeners
  });
  if (s) core_->backend->navigate(label_, *address);
  return s;
}

vtr::Status Window::eval(const std::string& script) {
  auto s = core_->change(label_, [&](WindowRecord& w) { detail::keep_newest(w.scripts, script); });
  if (s) core_->backend->evaluate(label_, script);
  return s;
}

vtr::Status Window::show() {
  return core_->change(label_, [](WindowRecord& w) { w.visible = true; });
}

vtr::Status Window::hide() {
  std::vector<std::pair<std::string, bool>> changes;
  auto s = core_->change(label_, [&](WindowRecord& w) {
    w.visible = false;
    changes = core_->set_focus(w.config.label, false);
  });
  core_->fire_focus_events(std::move(changes));
  return s;
}

vtr::Status Window::focus() {
  std::vector<std::pair<std::string, bool>> changes;
  auto s = core_->change(label_, [&](WindowRecord& w) { changes = core_->set_focus(w.config.label, true); });
  core_->fire_focus_events(std::move(changes));
  return s;
}

vtr::Status Window::minimize() {
  std::vector<std::pair<std::string, bool>> changes;
  auto s = core_->change(label_, [&](WindowRecord& w) {
    w.minimized = true;
    changes = core_->set_focus(w.config.label, false);
  });
  core_->fire_focus_events(std::move(changes));
  return s;
}

vtr::Status Window::unminimize() {
  return core_->change(label_, [](WindowRecord& w) { w.minimized = false; });
}

vtr::Status Window::set_title(const std::string& title) {
  return core_->change(label_, [&](WindowRecord& w) { w.title = title; });
}

vtr::Status Window::set_init_script(const std::string& key, const std::string& script) {
  return core_->change(label_, [&](WindowRecord& w) {
    for (auto& [k, v] : w.keyed_init_scripts) {
      if (k == key) {
        v = script;
        return;
      }
    }
    w.keyed_init_scripts.emplace_back(key, script);
  });
}

vtr::Status Window::close() {
  if (!exists()) return vtr::err(detail::missing_window(label_));
  auto core = core_;
  std::string label = label_;
  if (core->running && std::this_thread::get_id() == core->main_thread) core->request_close(label);
  else core->post([core, label] { core->request_close(label); });
  return {};
}

vtr::Status Window::destroy() {
  if (!exists()) return vtr::err(detail::missing_window(label_));
  auto core = core_;
  std::string label = label_;
  if (core->running && std::this_thread::get_id() == core->main_thread) core->destroy_window(label);
  else core->post([core, label] { core->destroy_window(label); });
  return {};
}

vtr::Status Window::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  return App(core_).emit_to(label_, event, payload);
}

// --- App ---
vtr::Result<App> App::create(AppConfig config) {
  std::set<std::string> labels;
  for (const auto& w : config.windows)
    if (!labels.insert(w.label).second) return vtr::err("the window label `" + w.label + "` is used twice");
  auto core = std::make_shared<detail::Core>(std::move(config));
  detail::keep_for_process(core);
  return App(core);
}

void App::on_setup(std::function<vtr::Status(App&)> h) { core_->on_setup = std::move(h); }
void App::on_run_event(std::function<void(const App&, RunEvent&)> h) { core_->on_run = std::move(h); }
void App::on_window_event(std::function<void(const App&, const Window&, WindowEvent&)> h) { core_->on_window = std::move(h); }
void App::on_menu_event(std::function<void(const App&, const std::string&)> h) { core_->on_menu = std::move(h); }
void App::on_tray_menu_event(std::function<void(const App&, const std::string&)> h) { core_->on_tray_menu = std::move(h); }
void App::on_tray_icon_event(std::function<void(const App&, const TrayIconEvent&)> h) { core_->on_tray_icon = std::move(h); }
void App::on_second_instance(std::function<void(const App&, const SecondLaunch&)> h) { core_->on_second = std::move(h); }
void App::command(std::string name, Run run, CommandHandler handler) {
  core_->commands[std::move(name)] = {run, std::move(handler)};
}
void App::set_dispatcher(Dispatcher d) { core_->dispatcher = std::move(d); }

int App::run() {
  auto core = core_;
  auto& c = *core;
  if (auto started = c.backend->start(); !started) {
    std::cerr << started.error() << "\n";
    return 1;
  }
  c.main_thread = std::this_thread::get_id();
  std::vector<std::string> args(c.argv.size() > 1 ? c.argv.begin() + 1 : c.argv.end(), c.argv.end());

  if (c.on_second) {
    auto path = c.config.single_instance_path ? vtr::Result<std::string>(*c.config.single_instance_path)
                                              : SingleInstance::default_path(c.config.identifier);
    // Running on without the instance would let a second one share this one's data.
    if (!path) {
      std::cerr << "single instance unavailable: " << path.error() << "; this launch ends\n";
      return 1;
    } else {
      char cwd[4096];
      SecondLaunch self{args, ::getcwd(cwd, sizeof cwd) ? cwd : ""};
      std::weak_ptr<detail::Core> weak = core;
      // The slot goes with the launch until it is carried out, which bounds how many wait.
      auto got = SingleInstance::acquire(*path, self, [weak](SecondLaunch l, SingleInstance::Slot slot) {
        if (auto k = weak.lock())
          k->post([k, l = std::move(l), slot = std::move(slot)]() mutable {
            k->deliver_second_launch(l);
            slot.reset();
          });
      });
      if (!got) {
        std::cerr << "single instance unavailable: " << got.error() << "; this launch ends\n";
        return 1;
      } else if (got->forwarded) {
        return 0;
      } else if (!got->unanswered.empty()) {
        std::cerr << got->unanswered << "; this launch ends\n";
        return 1;
      } else {
        c.instance = std::move(got->primary);
      }
    }
  }
  c.running = true;
  std::weak_ptr<detail::Core> weak_core = core;
  detail::watch_termination_signals([weak_core](int) {
    if (auto k = weak_core.lock()) k->post([k] { k->request_exit(0); });
  });
  auto teardown = [&] {
    c.running = false;
    c.backend->close_queue();
    if (c.driver) c.driver->stop();
    if (c.instance) c.instance->release();
    c.pool.stop();
  };

#ifdef VELTRANE_TEST_HOOKS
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
  c.post([core] {
    RunEvent ev;
    ev.kind = RunEvent::Kind::ready;
    core->fire_run_event(ev);
  });
  if (auto links = c.deep_links(args); !links.empty()) c.post([core, links] { core->deliver_opened(links); });
  c.backend->run_loop();
  teardown();
  return c.exit_code;
}

const AppConfig& App::config() const { return core_->config; }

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

vtr::Status App::emit(const std::string& event, const nlohmann::ordered_json& payload) const {
  std::vector<std::string> labels;
  {
    std::lock_guard lock(core_->mu);
    for (const auto& w : core_->windows) {
      labels.push_back(w.config.label);
      core_->record_event(w.config.label, event, payload);
    }
  }
  for (const auto& l : labels) core_->backend->deliver_event(l, event, payload);
  return {};
}

vtr::Status App::emit_to(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload) const {
  {
    std::lock_guard lock(core_->mu);
    if (!core_->find(label)) return vtr::err(detail::missing_window(label));
    core_->record_event(label, event, payload);
  }
  core_->backend->deliver_event(label, event, payload);
  return {};
}

void App::add_page_origin(const std::string& origin) const {
  std::lock_guard lock(core_->mu);
  if (std::find(core_->page_origins.begin(), core_->page_origins.end(), origin) == core_->page_origins.end())
    core_->page_origins.push_back(origin);
}

void App::run_on_main(std::function<void()> fn) const { core_->post(std::move(fn)); }

bool App::on_main_thread() const { return core_->running && std::this_thread::get_id() == core_->main_thread; }

bool App::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->mu);
  return core_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::state_any(std::type_index type) const {
  std::lock_guard lock(core_->mu);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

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
  std::vector<std::string> args(c.argv.size() > 1 ? c.argv.begin() + 1 : c.argv.end(), c.argv.end());
  vtr::process::Command cmd(c.exe_path, args);
  if (auto child = vtr::process::spawn(cmd); !child) std::cerr << "restart failed: " << child.error() << "\n";
  std::fflush(nullptr);
  std::_Exit(0);
}

vtr::Status App::notify(const Notification& n) const {
  auto s = core_->backend->show_notification(n);
  if (!s) return s;
  std::lock_guard lock(core_->mu);
  detail::keep_newest(core_->notifications, n);
  return {};
}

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
  std::shared_ptr<Opener> opener;
  {
    std::lock_guard lock(c.mu);
    opener = c.opener;
  }
  auto s = check_open_target(target);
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
  return webview::register_url_scheme(core_->config.product_name, core_->exe_path, scheme);
}
vtr::Status App::open_path(const std::string& path) const { return open_with(*core_, path); }

void App::set_opener(std::shared_ptr<Opener> opener) const {
  std::lock_guard lock(core_->mu);
  core_->opener = opener ? std::move(opener) : system_opener();
}

void App::set_menu(Menu menu) const {
  {
    std::lock_guard lock(core_->mu);
    core_->menu = std::move(menu);
  }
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

App::Response App::serve(std::string_view url) const {
  Response r;
  auto parsed = vtr::url::parse(url);
  if (!parsed || !is_own_page(*parsed)) return r;
  std::string path = vtr::url::percent_decode(parsed->pathname());
  if (path.empty() || path == "/") path = "/index.html";
  const AssetTable* table = core_->config.assets;
  if (!table) return r;
  auto asset = table->get(path);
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
  inv.own_page = is_own_page(inv.page_url);
  if (inv.args.is_null()) inv.args = Json::object();
  if (!core->config.acl.allows(inv.command, inv.window, inv.page_url)) {
    answer(vtr::err(acl_rejection(inv.command)));
    return;
  }
  const auto& fw = framework_commands();
  if (std::find(fw.begin(), fw.end(), inv.command) != fw.end()) {
    answer(core->framework_command(inv));
    return;
  }
  if (auto it = core->commands.find(inv.command); it != core->commands.end()) {
    auto [mode, handler] = it->second;
    if (mode == Run::main_thread) {
      answer(handler(*this, inv));
      return;
    }
    App self = *this;
    core->pool.submit([self, inv, handler, answer] {
      CommandResult r = vtr::err(std::string("command failed"));
      try {
        r = handler(self, inv);
      } catch (const std::exception& e) {
        r = vtr::err(std::string(e.what()));
      } catch (...) {
      }
      answer(std::move(r));
    });
    return;
  }
  if (core->dispatcher) {
    Reply reply(answer);
    if (core->dispatcher(*this, inv, reply)) return;
    reply.reject(not_found_rejection(inv.command));
    return;
  }
  answer(vtr::err(not_found_rejection(inv.command)));
}

}  // namespace webview
