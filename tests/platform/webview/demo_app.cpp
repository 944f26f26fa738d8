// A small program on the web-view layer for black-box tests and the dispatch benchmark: two
// windows, a few commands under an access list, a tray, single instance and deep links.
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <thread>

#include "common/sync/thread.hpp"
#include "embedded/demo_pages.hpp"
#include "platform/webview/app.hpp"

using webview::App;
using webview::Json;

namespace {
// Set by the hold_exit command and read when an exit is requested. It is atomic, so the two sides
// need not run on the same thread.
struct ExitHold {
  std::atomic<bool> hold{false};
};

// With main_thread the handler runs inside dispatch, on the thread that called it, and has replied
// when dispatch returns. With worker it runs on a thread of its own and replies later.
enum class Run { main_thread, worker };
using Handler = std::function<webview::CommandResult(const App&, const webview::Invocation&)>;

// The demo's own commands, dispatched by name; worker commands answer from a thread of their own.
class Commands {
 public:
  // Adding a name twice keeps the later handler.
  void add(std::string name, Run run, Handler handler) { table_[std::move(name)] = {run, std::move(handler)}; }

  // False means only that the name is unknown and no reply was sent. True means the call was
  // taken, even if the handler then answers with an error or is still running.
  bool dispatch(const App& app, const webview::Invocation& inv, const webview::Reply& reply) const {
    auto it = table_.find(inv.command);
    if (it == table_.end()) return false;
    // Copies the pair, so the worker thread below holds its own handler and no reference into the
    // table.
    auto [mode, handler] = it->second;
    if (mode == Run::main_thread) {
      reply.send(handler(app, inv));
      return true;
    }
    // A thread per call, so a slow command never holds up the others.
    vtr::sync::spawn_background("demo-worker", [app, inv, handler, reply] {
      // The answer if the handler throws something that is no std::exception: the last catch
      // leaves r as it is. Whichever path is taken, the send below runs, so the page is not left
      // waiting.
      webview::CommandResult r = vtr::err(std::string("command failed"));
      try {
        r = handler(app, inv);
      } catch (const std::exception& e) {
        r = vtr::err(std::string(e.what()));
      } catch (...) {
      }
      reply.send(std::move(r));
    });
    return true;
  }

 private:
  std::map<std::string, std::pair<Run, Handler>, std::less<>> table_;
};

// Shows before it focuses, because the window may be hidden: closing main only hides it. An
// unknown label does nothing, and failures of the three steps are ignored.
void bring_forward(const App& app, const std::string& label) {
  if (auto w = app.window(label)) {
    (void)w->unminimize();
    (void)w->show();
    (void)w->focus();
  }
}
}  // namespace

// Settings and access list come first because App::create takes them over. State, dispatcher and
// event handlers are then attached to the app, and run() comes last, once they are all in place.
int main() {
  webview::AppConfig cfg;
  cfg.product_name = "Demo";
  cfg.version = "1.2.3";
  cfg.identifier = "dev.veltrane.webview-demo";
  cfg.assets = &demo_pages();
  // The logo is optional: if the lookup fails or finds nothing, the field stays unset and the
  // program starts all the same.
  if (auto logo = demo_pages().get("/logo.png"); logo && *logo) cfg.logo_png = (*logo)->body;
  cfg.deep_link_schemes = {"quorlin"};
  webview::WindowConfig main_window;
  main_window.label = "main";
  main_window.url = "index.html";
  main_window.title = "Demo";
  // Starts as a copy of the main window's settings, so a setting added above this line applies to
  // both windows unless it is overridden below.
  webview::WindowConfig second = main_window;
  second.label = "second";
  second.url = "other.html";
  second.title = "Second";
  second.visible = false;
  cfg.windows = {main_window, second};

  auto acl = webview::AccessList::build(
      {{"allow-demo", {"echo", "slow_echo", "wait_echo", "fail", "notify_me", "hold_exit", "open", "relaunch", "set_init_script", "emit_ordered", "open_window"}}, {"allow-echo", {"echo"}}},
      {{"demo-main", {"main"}, true, {"http://127.0.0.1:*", "http://127.0.0.1:*/*"},
        {"allow-demo", "app:default", "event:default", "window:default", "shell:default"}},
       {"demo-second", {"second"}, true, {}, {"allow-echo", "event:allow-listen", "window:allow-close"}}});
  if (!acl) {
    std::cerr << acl.error() << "\n";
    return 1;
  }
  cfg.acl = std::move(*acl);

  auto created = App::create(std::move(cfg));
  if (!created) {
    std::cerr << created.error() << "\n";
    return 1;
  }
  App app = *created;
  // Has to be in place before run(): hold_exit and the exit handler use this state without
  // checking that it exists.
  app.manage(std::make_shared<ExitHold>());

  Commands commands;

  // The dispatch benchmark times this command, so work added here would show up in its figures.
  commands.add("echo", Run::main_thread, [](const App&, const webview::Invocation& inv) -> webview::CommandResult {
    return inv.args;
  });
  // Returns the window and the own-page flag that came with the call, so a test can see how the
  // caller was identified.
  commands.add("slow_echo", Run::worker, [](const App&, const webview::Invocation& inv) -> webview::CommandResult {
    return Json{{"args", inv.args}, {"window", inv.window}, {"own_page", inv.own_page}};
  });
  // Lets a test overlap calls: one with ms 200 followed by one with ms 10 should be answered in
  // the reverse order, since each sleeps on its own thread.
  commands.add("wait_echo", Run::worker, [](const App&, const webview::Invocation& inv) -> webview::CommandResult {
    std::this_thread::sleep_for(std::chrono::milliseconds(inv.args.value("ms", 0)));
    return inv.args;
  });
  commands.add("fail", Run::main_thread,
               [](const App&, const webview::Invocation&) -> webview::CommandResult { return vtr::err("it failed"); });
  commands.add("notify_me", Run::main_thread, [](const App& a, const webview::Invocation& inv) -> webview::CommandResult {
    // Must come before the lookup below: args is const here, and operator[] on a const JSON object
    // does not allow a missing key.
    if (!inv.args.contains("title")) return vtr::err(webview::invalid_args(inv.command, "title", webview::missing_key_reason(inv.command, "title")));
    auto s = a.notify({inv.args["title"].get<std::string>(), inv.args.value("body", "")});
    if (!s) return vtr::err(s.error());
    return Json(nullptr);
  });
  // The hold lasts until another call changes it. A call without "hold" counts as false and
  // releases it.
  commands.add("hold_exit", Run::main_thread, [](const App& a, const webview::Invocation& inv) -> webview::CommandResult {
    a.state<ExitHold>()->hold = inv.args.value("hold", false);
    return Json(nullptr);
  });
  commands.add("open", Run::worker, [](const App& a, const webview::Invocation& inv) -> webview::CommandResult {
    auto s = a.open_path(inv.args.value("target", ""));
    if (!s) return vtr::err(s.error());
    return Json(nullptr);
  });
  // Has no return statement, so it relies on restart() not coming back.
  commands.add("relaunch", Run::main_thread, [](const App& a, const webview::Invocation&) -> webview::CommandResult {
    a.restart();
  });
  // ordered_json keeps insertion order, where plain nlohmann::json would sort alpha before zeta.
  // The payload goes out both as an event and as the reply, so a test can check the order on both
  // ways.
  commands.add("emit_ordered", Run::main_thread, [](const App& a, const webview::Invocation&) -> webview::CommandResult {
    nlohmann::ordered_json payload;
    payload["zeta"] = 1;
    payload["alpha"] = 2;
    (void)a.emit("ordered", payload);
    return payload;
  });
  // Acts on the window the call came from. The page cannot name another one.
  commands.add("set_init_script", Run::main_thread, [](const App& a, const webview::Invocation& inv) -> webview::CommandResult {
    auto w = a.window(inv.window);
    if (!w) return vtr::err("no window");
    auto s = w->set_init_script(inv.args.value("key", ""), inv.args.value("script", ""));
    if (!s) return vtr::err(s.error());
    return Json(nullptr);
  });
  // A window built while the program runs, granted nothing.
  commands.add("open_window", Run::main_thread, [](const App& a, const webview::Invocation& inv) -> webview::CommandResult {
    webview::WindowConfig c;
    c.label = inv.args.value("label", "");
    c.url = inv.args.value("url", "other.html");
    c.title = c.label;
    auto w = a.create_window(std::move(c));
    if (!w) return vtr::err(w.error());
    return Json(nullptr);
  });
  // Granted to nobody: a call that reaches it is a hole in the access check.
  commands.add("secret", Run::main_thread, [](const App& a, const webview::Invocation&) -> webview::CommandResult {
    (void)a.emit("secret-ran", nullptr);
    return Json("secret");
  });

  // Moves the table into the dispatcher, so commands have to be added above this line.
  app.set_dispatcher([commands = std::move(commands)](const App& a, const webview::Invocation& inv,
                                                      const webview::Reply& reply) {
    return commands.dispatch(a, inv, reply);
  });

  // Closing main only hides it, and the tray or a second launch brings it back. Other windows
  // close as usual.
  app.on_window_event([](const App&, const webview::Window& w, webview::WindowEvent& ev) {
    if (ev.kind == webview::WindowEvent::Kind::close_requested && w.label() == "main") {
      ev.prevent_close();
      (void)webview::Window(w).hide();
    }
  });
  app.on_run_event([](const App& a, webview::RunEvent& ev) {
    switch (ev.kind) {
      case webview::RunEvent::Kind::exit_requested:
        // While the hold is set the exit is called off and the program keeps running. Otherwise
        // the event is left alone and the exit goes ahead.
        if (a.state<ExitHold>()->hold) ev.prevent_exit();
        break;
      case webview::RunEvent::Kind::opened:
        (void)a.emit("opened", Json{{"urls", ev.urls}});
        break;
      case webview::RunEvent::Kind::reopen:
        bring_forward(a, "main");
        break;
      default:
        break;
    }
  });
  // Runs in the program that is already running. The new launch's arguments and folder go to the
  // main window only, which then comes to the front.
  app.on_second_instance([](const App& a, const webview::SecondLaunch& l) {
    (void)a.emit_to("main", "second-instance", Json{{"args", l.args}, {"cwd", l.cwd}});
    bring_forward(a, "main");
  });
  // The ids must match those given to the tray items in the setup handler below. Other ids are
  // ignored.
  app.on_tray_menu_event([](const App& a, const std::string& id) {
    if (id == "show") bring_forward(a, "main");
    if (id == "quit") a.exit(0);
  });
  app.on_setup([](App& a) -> vtr::Status {
    webview::Menu menu = webview::default_menu("Demo");
    // Places the item second in the first menu, which relies on the default menu having a first
    // menu with at least one item.
    menu.items.front().items.insert(menu.items.front().items.begin() + 1,
                                    webview::MenuItem::item("app-demo", "Demo item…", true, "CmdOrCtrl+D"));
    a.set_menu(menu);
    webview::TrayIcon tray;
    tray.tooltip = "Demo";
    tray.menu.items = {webview::MenuItem::item("about", "Demo", false), webview::MenuItem::item("show", "Show window"),
                       webview::MenuItem::separator(), webview::MenuItem::item("quit", "Quit Demo")};
    a.set_tray(tray);
    return {};
  });
  return app.run();
}
