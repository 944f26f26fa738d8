// The core: window records, focus, run and window events, exit, deep links, menu and tray clicks.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include "common/url/url.hpp"
#include "platform/webview/app_origin.hpp"
#include "platform/webview/core.hpp"
#include "platform/webview/driver.hpp"  // the core owns the driver server
#include "platform/webview/page_script.hpp"

namespace webview {
namespace detail {

namespace {
constexpr std::size_t kMaxEvents = 10000;
// Far above any real link; a longer argument is refused before it is parsed.
constexpr std::size_t kMaxDeepLinkBytes = 64 * 1024;
}  // namespace

namespace {
// Each argument ends with a NUL byte, so empty arguments survive: "app\0\0x\0" gives "app", "" and
// "x". An unreadable file gives an empty list.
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
  // Keeps a last argument that has no closing NUL.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string read_exe() {
  char buf[4096];
  // readlink writes no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}
}  // namespace

std::string missing_window(const std::string& label) { return "window `" + label + "` does not exist"; }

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

// The backend is created while only config is initialised. A backend's constructor may keep the
// reference, but must not use mu or windows or call shared_from_this() yet.
Core::Core(AppConfig c) : config(std::move(c)), backend(make_backend(*this)) {
  argv = config.argv ? *config.argv : read_cmdline();
  exe_path = read_exe();
  if (exe_path.empty() && !argv.empty()) exe_path = argv.front();
  opener = system_opener();
}

// Defined here because the header only declares DriverServer, and deleting it through unique_ptr
// needs the complete type.
Core::~Core() = default;

void Core::post(std::function<void()> fn) { backend->post(std::move(fn)); }

// The pointer leads into the windows vector: adding or erasing a window can invalidate it, so it
// must not outlive the lock.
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
    // Giving focus takes it from all other windows; removing it touches only the named one. With
    // "a" focused, focusing "b" yields a=false and b=true, in creation order. Windows whose state
    // stays the same yield no event.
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
  // The queued function holds a shared pointer, so the core outlives the wait in the queue.
  // Posting also keeps handlers out of the caller's stack.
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
    // fn runs with mu held, and mu is not recursive: it must not call anything that locks mu
    // again.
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
  // Copied because wc is moved into the record below, while the label is needed until the end.
  const std::string label = wc.label;
  {
    std::lock_guard lock(mu);
    // Checked under the same lock as the insertion, so two threads cannot both add the same label.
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
    // Must follow push_back, since set_focus walks the stored windows. The record starts
    // unfocused, so the new window gets its own focus event.
    if (focus) changes = set_focus(label, true);
  }
  backend->window_created(label);
  fire_focus_events(std::move(changes));
  return window_handle(label);
}

// Sequence numbers keep rising when old entries are dropped: after event 10001 the oldest one kept
// has number 2.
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

// The lock is released before the handler runs, so the handler may use the core freely. If it
// destroys the window itself, destroy_window finds no record and returns, and the answer is still
// true.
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

// The record goes first, so the destroyed handler gets a handle whose label no longer names a
// window. Whether it was the last one is settled under the lock, before that handler runs.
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
  // No code is passed, which lets the handler tell this from an explicit exit; the exit code
  // becomes 0 if nothing prevents it.
  if (last) request_exit(std::nullopt);
}

bool Core::request_exit(std::optional<int> code) {
  // Once an exit has gone through, later requests fire no events and leave the first exit code in
  // place.
  if (!running) return true;
  RunEvent req;
  req.kind = RunEvent::Kind::exit_requested;
  req.code = code;
  fire_run_event(req);
  if (req.prevented) return false;
  RunEvent done;
  done.kind = RunEvent::Kind::exit;
  fire_run_event(done);
  // Stored before the loop is told to quit, so the code is in place when run_loop returns.
  exit_code = code.value_or(0);
  running = false;
  backend->quit_loop();
  return true;
}

std::vector<std::string> Core::deep_links(const std::vector<std::string>& args) const {
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (a.size() > kMaxDeepLinkBytes) {
      std::cerr << "a launch argument of " << a.size() << " bytes is longer than a link may be ("
                << kMaxDeepLinkBytes << " bytes); it is not opened\n";
      continue;
    }
    // Arguments that do not parse are skipped silently, as ordinary arguments are expected here.
    // The original text is passed on, not the parsed form.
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

void Core::deliver_second_launch(const SecondLaunch& launch, const std::vector<std::string>& links) {
  {
    std::lock_guard lock(mu);
    // Recorded even when no handler is set. The second-launch handler then runs before the links
    // are delivered.
    keep_newest(launches, launch);
  }
  if (on_second) on_second(app(), launch);
  if (!links.empty()) deliver_opened(links);
}

vtr::Status Core::click_menu(const std::string& id) {
  // A copy, so that the lock can be released before handlers run and the menu may be replaced
  // meanwhile.
  std::optional<MenuItem> item;
  {
    std::lock_guard lock(mu);
    if (menu)
      if (const MenuItem* m = menu->find(id)) item = *m;
  }
  if (item && item->kind == MenuItem::Kind::submenu) return vtr::err("menu entry `" + id + "` is a submenu");
  if (item && !item->enabled) return vtr::err("menu item `" + id + "` is disabled");
  // Predefined entries are handled here and never reach on_menu; a role not named below succeeds
  // without effect. An id not found in the menu does go on to on_menu.
  if (item && item->kind == MenuItem::Kind::predefined) {
    if (item->role == "quit") request_exit(0);
    if (item->role == "close_window" || item->role == "minimize") {
      std::string focused;
      {
        std::lock_guard lock(mu);
        // Only the label is taken under the lock, because request_close locks mu itself.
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
  // Unlike in click_menu, predefined entries have no built-in action here and go to the handler
  // like the others.
  if (on_tray_menu) on_tray_menu(app(), id);
  return {};
}

void Core::click_tray_icon(const TrayIconEvent& ev) {
  if (on_tray_icon) on_tray_icon(app(), ev);
}

}  // namespace detail
}  // namespace webview
