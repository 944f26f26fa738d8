#pragma once
// Internals shared by the application, its backends and the test driver. Not for programs.
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/webview/app.hpp"

namespace webview::detail {

// What a backend draws. The headless backend keeps only the records the core holds already and
// runs the main loop as a plain queue. Every hook but run_loop and close_queue may be called from
// any thread; a drawing backend moves the work to its main loop.
class Backend {
 public:
  virtual ~Backend() = default;
  // First thing in App::run: an error ends the run before anything else starts.
  virtual vtr::Status start() { return {}; }
  // Queues fn for the main thread; false once the loop has ended.
  virtual bool post(std::function<void()> fn) = 0;
  virtual void run_loop() = 0;  // on the main thread, until quit_loop()
  virtual void quit_loop() = 0;
  // After the loop: refuses further posts and drops what is still queued.
  virtual void close_queue() = 0;
  // Removes what the backend keeps outside the process (the tray's image folder) and makes no
  // more; any thread. close_queue does it too; a restart ends the process without that.
  virtual void remove_own_files() {}
  virtual void window_created(const std::string& /*label*/) {}
  virtual void window_changed(const std::string& /*label*/) {}
  virtual void window_destroyed(const std::string& /*label*/) {}
  virtual void navigate(const std::string& /*label*/, const std::string& /*address*/) {}
  virtual void evaluate(const std::string& /*label*/, const std::string& /*script*/) {}
  virtual void deliver_event(const std::string& /*label*/, const std::string& /*event*/, const nlohmann::ordered_json& /*payload*/) {}
  virtual vtr::Status show_notification(const Notification&) { return {}; }
  // The dialogs the backend shows, as the driver reports them; main thread.
  virtual Json dialogs() { return Json::array(); }
  virtual void menus_changed() {}

  // Driver ops that a drawing backend routes through its widgets; main thread, `done` once.
  virtual void user_close(const std::string& label, std::function<void(bool)> done);
  virtual vtr::Status click(bool tray, const std::string& id);
  // Calls `done` once the window's next document is committed (or its load failed).
  virtual void after_navigation(const std::string& /*label*/, std::function<void()> done) { done(); }
  // Runs `body` as an async function in the window's top document: its JSON value or the error;
  // an error once `limit` passes, the document is replaced or its web process ends.
  virtual void page_eval(const std::string& label, const std::string& body, std::chrono::milliseconds limit,
                         std::function<void(vtr::Result<Json, std::string>)> done);

 protected:
  explicit Backend(class Core& core) : core_(core) {}
  class Core& core_;
};

std::unique_ptr<Backend> make_headless_backend(Core& core);
std::unique_ptr<Backend> make_gtk_backend(Core& core);

// The records a test reads back are kept for the newest entries only, so a long-running
// program does not grow with every script, navigation or notification.
inline constexpr std::size_t kMaxHistory = 1000;

template <class T>
void keep_newest(std::vector<T>& history, T entry) {
  if (history.size() >= kMaxHistory) history.erase(history.begin(), history.begin() + (history.size() - kMaxHistory + 1));
  history.push_back(std::move(entry));
}

struct WindowRecord {
  WindowConfig config;
  std::string url;
  std::string title;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  std::vector<std::string> navigations;  // addresses loaded, oldest first (the newest 1000)
  std::vector<std::string> scripts;      // evaluated scripts, in order (the newest 1000)
  std::vector<std::string> init_scripts;  // the page object first, then the window's own
  // Scripts added after creation, by key; a later one with the same key replaces it.
  std::vector<std::pair<std::string, std::string>> keyed_init_scripts;
  std::map<std::string, std::set<std::int64_t>> listeners;  // page listeners by event
};

struct EventRecord {
  std::uint64_t seq;
  std::string window;
  std::string event;
  nlohmann::ordered_json payload;
};

struct OpeningRecord {
  std::string target;
  bool ok;
  std::string error;
};

class Core;

class DriverServer;

class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(AppConfig c);
  ~Core();

  App app() { return App(shared_from_this()); }
  Window window_handle(const std::string& label) { return Window(shared_from_this(), label); }

  // Main thread only.
  void fire_window_event(const std::string& label, WindowEvent& ev);
  void fire_run_event(RunEvent& ev);
  bool request_close(const std::string& label);  // true when the window closed
  void destroy_window(const std::string& label);
  bool request_exit(std::optional<int> code);  // true when the exit goes on
  // `links`: the launch's deep links, read off the main thread.
  void deliver_second_launch(const SecondLaunch& launch, const std::vector<std::string>& links);
  void deliver_opened(const std::vector<std::string>& urls);
  CommandResult framework_command(const Invocation& inv);
  vtr::Status click_menu(const std::string& id);
  vtr::Status click_tray_menu(const std::string& id);
  void click_tray_icon(const TrayIconEvent& ev);

  // Any thread.
  void post(std::function<void()> fn);
  WindowRecord* find(const std::string& label);  // under mu
  vtr::Result<std::string> resolve_address(const std::string& url) const;
  vtr::Status change(const std::string& label, const std::function<void(WindowRecord&)>& fn);
  // Under mu: moves the focus and answers the focus events to fire on the main thread.
  std::vector<std::pair<std::string, bool>> set_focus(const std::string& label, bool focused);
  void fire_focus_events(std::vector<std::pair<std::string, bool>> changes);
  vtr::Result<Window> add_window(WindowConfig config);
  void record_event(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload);  // under mu
  // The arguments that are links of the program's schemes. Any thread; a long list or a long link
  // takes its time, which the main thread should not give.
  std::vector<std::string> deep_links(const std::vector<std::string>& args) const;

  AppConfig config;
  std::unique_ptr<Backend> backend;
  std::vector<std::string> argv;
  std::string exe_path;

  mutable std::mutex mu;
  std::vector<WindowRecord> windows;  // creation order
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::optional<Menu> menu;
  std::optional<TrayIcon> tray;
  std::vector<Notification> notifications;
  std::vector<OpeningRecord> openings;
  std::deque<EventRecord> events;
  std::uint64_t next_event_seq = 1;
  std::vector<SecondLaunch> launches;
  // Origins whose documents get the page object besides the own pages.
  std::vector<std::string> page_origins;
  std::shared_ptr<Opener> opener;

  // Handlers: set before run(), read on the main thread.
  std::function<vtr::Status(App&)> on_setup;
  std::function<void(const App&, RunEvent&)> on_run;
  std::function<void(const App&, const Window&, WindowEvent&)> on_window;
  std::function<void(const App&, const std::string&)> on_menu;
  std::function<void(const App&, const std::string&)> on_tray_menu;
  std::function<void(const App&, const TrayIconEvent&)> on_tray_icon;
  std::function<void(const App&, const SecondLaunch&)> on_second;
  App::Dispatcher dispatcher;

  std::atomic<std::thread::id> main_thread{};
  std::atomic<bool> running{false};
  int exit_code = 0;
  // Set by App::begin: whether it ran, and the code this launch ends with when it ends there.
  bool begun = false;
  std::optional<int> ended;
  std::unique_ptr<SingleInstance> instance;
  std::unique_ptr<DriverServer> driver;
};

Json window_json(const WindowRecord& w);

// The error for a label that names no window.
std::string missing_window(const std::string& label);

}  // namespace webview::detail
