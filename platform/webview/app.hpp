#pragma once
// The web-view application framework: windows with pages, the page-command channel behind the
// access list, events to pages, run and window events, menu and tray, single instance,
// notifications, launch at login, opening addresses, exit and restart.
//
// Threads: `begin()` and `run()` make the calling thread the main thread. Every handler
// registered here (run, window, menu, tray, second launch, and the dispatcher) runs there, one at
// a time. Every other member of App and Window may be called from any thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result/result.hpp"
#include "platform/webview/acl.hpp"
#include "platform/webview/assets.hpp"
#include "platform/webview/autostart.hpp"
#include "platform/webview/menu.hpp"
#include "platform/webview/opener.hpp"
#include "platform/webview/single_instance.hpp"

namespace webview {

using Json = nlohmann::json;

namespace detail {
class Core;
}

struct WindowConfig {
  std::string label;
  // An absolute address, or a page path resolved against the own origin ("index.html").
  std::string url = "index.html";
  std::string title;
  int width = 800;
  int height = 600;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focused = true;
  bool decorations = true;
  bool always_on_top = false;
  bool center = false;
  // Run in every page this window loads, after the framework's own page object.
  std::vector<std::string> init_scripts;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // "com.example.app"; names the single-instance socket
  std::vector<WindowConfig> windows;  // created in this order before the setup handler runs
  AccessList acl;
  const AssetTable* assets = nullptr;  // the pages of the own origin
  std::string logo_png;  // the program's logo, for its About dialog; empty: none
  std::vector<std::string> deep_link_schemes;  // lower case, e.g. "quorlin"
  // The process's own command line (program first); read from /proc when not given.
  std::optional<std::vector<std::string>> argv;
  // Overrides of where the single-instance socket and the autostart entry live.
  std::optional<std::string> single_instance_path;
  std::optional<std::string> autostart_folder;
#ifdef VELTRANE_TEST_HOOKS
  // Driver socket path; otherwise taken from VELTRANE_DRIVER_SOCKET.
  std::optional<std::string> driver_socket;
#endif
};

struct WindowEvent {
  enum class Kind { close_requested, destroyed, focused };
  Kind kind = Kind::close_requested;
  bool focused = false;  // for Kind::focused
  void prevent_close() { prevented = true; }
  bool prevented = false;
};

struct RunEvent {
  enum class Kind { ready, exit_requested, exit, reopen, opened };
  Kind kind = Kind::ready;
  std::optional<int> code;  // exit_requested: the code asked for; none when the last window closed
  std::vector<std::string> urls;  // opened
  bool has_visible_windows = false;  // reopen
  void prevent_exit() { prevented = true; }
  bool prevented = false;
};

struct Notification {
  std::string title;
  std::string body;
};

// A page call as the program sees it. `page_url` is the address the calling window showed,
// as the web view reports it (never as the page claims it).
struct Invocation {
  std::string command;
  Json args;  // the argument object
  std::string window;  // calling window label
  std::string page_url;
  bool own_page = false;  // page_url is on the application's own origin
  // The arguments as the page sent them, when the backend has the text: what parsing no longer
  // shows (a repeated key) can still be refused. Empty otherwise.
  std::string args_text;
};

// Answers keep the key order their command built them in.
using CommandResult = vtr::Result<nlohmann::ordered_json, std::string>;

// Answers a page call once; later answers are ignored. Copyable.
class Reply {
 public:
  explicit Reply(std::function<void(CommandResult)> send);
  void resolve(Json value) const;
  void reject(std::string message) const;
  void send(CommandResult result) const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// "invalid args `{key}` for command `{name}`: {reason}", the text argument readers answer with.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);
// The invalid-args rejection for arguments nested deeper than the JSON reader takes, or nothing.
// Checked before the arguments are copied: copying a value recurses once per level.
std::optional<std::string> nesting_rejection(std::string_view command, const Json& args);
// The reason for a required key that is missing: "command {name} missing required key {key}".
std::string missing_key_reason(std::string_view command, std::string_view key);

class App;

class Window {
 public:
  const std::string& label() const { return label_; }
  bool exists() const;
  vtr::Result<std::string> url() const;
  vtr::Result<std::string> title() const;
  vtr::Status navigate(const std::string& url);  // absolute, or a page of the own origin
  vtr::Status eval(const std::string& script);
  vtr::Status show();
  vtr::Status hide();
  vtr::Status focus();
  vtr::Status minimize();
  vtr::Status unminimize();
  vtr::Status set_title(const std::string& title);
  // Runs `script` at the start of every later document of this window, after the configured
  // init scripts. A second call with the same key replaces the earlier script.
  vtr::Status set_init_script(const std::string& key, const std::string& script);
  // Asks to close: the window-event handler may prevent it.
  vtr::Status close();
  // Closes without asking.
  vtr::Status destroy();
  vtr::Result<bool> is_visible() const;
  vtr::Result<bool> is_focused() const;
  vtr::Result<bool> is_minimized() const;
  vtr::Status emit(const std::string& event, const nlohmann::ordered_json& payload);

 private:
  friend class App;
  friend class detail::Core;
  Window(std::shared_ptr<detail::Core> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}
  std::shared_ptr<detail::Core> core_;
  std::string label_;
};

class App {
 public:
  // Takes, on the main thread, every call that is not one of the framework's own commands, and
  // may answer it later from any thread through the Reply. Returns false for names it does not know.
  using Dispatcher = std::function<bool(const App&, const Invocation&, const Reply&)>;

  static vtr::Result<App> create(AppConfig config);

  // --- set before run() ---
  void on_setup(std::function<vtr::Status(App&)> handler);  // an error ends run() with code 1
  void on_run_event(std::function<void(const App&, RunEvent&)> handler);
  void on_window_event(std::function<void(const App&, const Window&, WindowEvent&)> handler);
  void on_menu_event(std::function<void(const App&, const std::string& id)> handler);
  void on_tray_menu_event(std::function<void(const App&, const std::string& id)> handler);
  void on_tray_icon_event(std::function<void(const App&, const TrayIconEvent&)> handler);
  // Turns on single instance; the handler gets each later launch.
  void on_second_instance(std::function<void(const App&, const SecondLaunch&)> handler);
  void set_dispatcher(Dispatcher dispatcher);

  // Starts the framework and, with single instance on, takes this user's one instance or hands
  // this launch to it. Answers the exit code when this launch ends here (0: the running instance
  // took it), nothing when the program goes on; a later call answers the same. Lets a program
  // build its costly objects only once it knows it is the instance. From a begin that goes on,
  // SIGTERM, SIGINT and SIGHUP ask the application to exit once its loop runs.
  std::optional<int> begin();
  // Runs the event loop until the application exits; returns the exit code. Begins first when
  // begin() was not called, and returns at once when the launch ended there.
  int run();

  // --- any thread ---
  const AppConfig& config() const;
  std::optional<Window> window(std::string_view label) const;
  std::vector<Window> windows() const;
  // Builds a window on demand; fails when the label is taken.
  vtr::Result<Window> create_window(WindowConfig config) const;

  // Payloads keep the key order they were built in.
  vtr::Status emit(const std::string& event, const nlohmann::ordered_json& payload) const;
  vtr::Status emit_to(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload) const;

  // Documents of this origin ("https://host[:port]") get the page object as the own pages do;
  // any other address gets none.
  void add_page_origin(const std::string& origin) const;

  void run_on_main(std::function<void()> fn) const;
  bool on_main_thread() const;

  // Managed state, one instance per type; manage() answers false when the type already has one.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_any(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_any(std::type_index(typeid(T))));
  }

  // Asks to exit: the run-event handler may prevent it; otherwise run() returns `code`.
  void exit(int code) const;
  // Starts this executable again with the same arguments and ends this process with status 0,
  // without run events.
  [[noreturn]] void restart() const;

  vtr::Status notify(const Notification& n) const;
  vtr::Result<Autostart> autostart() const;  // the program itself, without arguments
  vtr::Status open_url(const std::string& url) const;
  // Waits up to `wait` for the opener to finish; a failed start or exit is an error.
  vtr::Status open_url(const std::string& url, std::chrono::milliseconds wait) const;
  // Makes this program the handler of "<scheme>:" links: a desktop entry in the user's
  // applications folder, made the default with xdg-mime (whose failure is not reported).
  vtr::Status register_url_scheme(const std::string& scheme) const;
  vtr::Status open_path(const std::string& path) const;
  void set_opener(std::shared_ptr<Opener> opener) const;

  void set_menu(Menu menu) const;
  std::optional<Menu> menu() const;
  void set_tray(TrayIcon tray) const;
  std::optional<TrayIcon> tray() const;

  // The own origin's pages: status 200 with the body, or 404.
  struct Response {
    int status = 404;
    std::string mime;
    std::string body;
  };
  Response serve(std::string_view url) const;

  // The command road as a backend delivers a call: access check, framework commands, then the
  // dispatcher. Main thread.
  void handle_call(const Invocation& call, std::function<void(CommandResult)> answer) const;

 private:
  friend class Window;
  friend class detail::Core;
  explicit App(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  bool manage_any(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_any(std::type_index type) const;
  std::shared_ptr<detail::Core> core_;
};

}  // namespace webview
