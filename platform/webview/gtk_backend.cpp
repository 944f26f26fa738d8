// The real window backend: a GTK 3 main loop, a GtkWindow with a WebKitWebView per window
// record, libnotify for notifications and an application indicator for the tray.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "common/url/url.hpp"
#include "platform/webview/app_origin.hpp"
#include "platform/webview/core.hpp"
#include "platform/webview/page_script.hpp"

namespace webview::detail {
namespace {

namespace fs = std::filesystem;

// Turns 24 random bytes into 48 hex digits. A short read throws, so a view is not created with a
// key that is partly zeros.
std::string random_key() {
  std::string out;
  std::ifstream in("/dev/urandom", std::ios::binary);
  unsigned char b[24] = {};
  in.read(reinterpret_cast<char*>(b), sizeof b);
  if (!in) throw std::runtime_error("no random source for the page channel key");
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : b) {
    // High half first: the byte 0xAF becomes "af".
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// A JSON string serves as a JavaScript literal, with quotes and control characters escaped.
// Invalid UTF-8 is replaced instead of making dump throw.
std::string js_string(const std::string& s) { return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace); }

// The http form of the own origin is never fetched: whatever listens on loopback port 80 would
// get every page's commands. Answers the custom-scheme form, or the address unchanged.
std::string custom_form(const std::string& address) {
  auto u = vtr::url::parse(address);
  // Anything but plain http on the own host without a port is returned as given, including text
  // that does not parse. A match keeps its path, query and fragment: "/a?b#c" is appended to the
  // custom origin.
  if (!u || u->scheme != "http" || u->host_serialized() != origin::kHttpHost || u->port) return address;
  return std::string(origin::kCustomOrigin) + u->pathname() + u->search() + u->hash();
}

bool is_http_form(const std::string& address) { return custom_form(address) != address; }

// Translates a spec to GTK's notation: "CmdOrCtrl+Shift+S" becomes "<Control><Shift>s". The piece
// after the last plus is the key; a modifier word not listed here is dropped.
std::string gtk_accelerator(const std::string& spec) {
  std::string mods, key;
  std::size_t start = 0;
  while (start <= spec.size()) {
    std::size_t plus = spec.find('+', start);
    std::string part = spec.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (plus == std::string::npos) {
      key = part;
      break;
    }
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control") mods += "<Control>";
    else if (part == "Shift") mods += "<Shift>";
    else if (part == "Alt" || part == "Option") mods += "<Alt>";
    else if (part == "Cmd" || part == "Command" || part == "Super" || part == "Meta") mods += "<Super>";
    start = plus + 1;
  }
  // Single letters are lowered, while longer key names such as F5 keep their case.
  if (key.size() == 1) key = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(key[0]))));
  return mods + key;
}

class GtkBackend;

// User data for the GTK and WebKit signal handlers. It carries the label and not a View pointer,
// so a handler looks the view up and finds nothing once it is gone.
struct Signal {
  GtkBackend* self;
  std::string label;
};

// User data of one accelerator, created with its closure and deleted by the closure's destroy
// callback.
struct Accel {
  GtkBackend* self;
  std::string id;
};

// A driver eval in a view. WebKit may never complete a call whose document goes away, so it is
// also answered when its time passes, the document is replaced or the web process ends.
struct Eval {
  std::function<void(vtr::Result<Json, std::string>)> done;  // empty once answered
  GCancellable* cancel = nullptr;
  guint timer = 0;

  // The first call wins: the timer, the WebKit callback and the ends of the document, window or
  // process all come here, and later calls find done empty.
  void finish(vtr::Result<Json, std::string> r) {
    if (!done) return;
    // Taken out before it is called, so that a second finish triggered by the answer or by the
    // cancel below does nothing.
    auto answer = std::move(done);
    // A moved-from std::function has no guaranteed state, so it is emptied explicitly; page_eval
    // tests done to discard answered entries.
    done = nullptr;
    if (timer) g_source_remove(timer);
    timer = 0;
    g_cancellable_cancel(cancel);
    answer(std::move(r));
  }
  ~Eval() {
    if (cancel) g_object_unref(cancel);
  }
};

// What one window needs on the main thread. window and ucm are held by references of their own,
// which drop_view releases; web belongs to the box it is packed in and goes with the window.
struct View {
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  WebKitWebView* web = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  GtkAccelGroup* accel = nullptr;
  Signal* signal = nullptr;
  std::string key;  // the page channel's key, known only to the page object's closure
  std::string committed;  // the shown document's address; the view's own "uri" runs ahead to provisional loads
  std::uint64_t document = 0;  // counts committed documents; answers go to the one that asked
  bool loading = false;
  std::vector<std::string> held_scripts;  // evaluated once the loading document has finished
  std::vector<std::string> scripts;  // the user scripts now installed
  // Waiting for the commit of the load asked for, by its address: a load replaced by a newer one
  // may still report its own commit first.
  struct CommitWait {
    std::string address;
    std::function<void()> done;
  };
  std::vector<CommitWait> on_commit;
  // Answered by on_delete with the outcome of the close request, or with true by drop_view when
  // the window goes away first.
  std::vector<std::function<void(bool)>> on_close;
  std::vector<std::shared_ptr<Eval>> evals;
  // shown and iconified hold the state last given to or reported by GTK, so that apply acts on
  // differences.
  bool shown = false;
  bool iconified = false;
};


class GtkBackend : public Backend {
 public:
  explicit GtkBackend(Core& core) : Backend(core) {}

  vtr::Status start() override {
    const char* x = std::getenv("DISPLAY");
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    const std::string needed = core_.config.product_name + " needs a graphical display";
    // A variable that is set but empty counts as unset. This is tested before GTK is opened, to
    // tell a missing display from one that cannot be reached.
    if ((!x || !*x) && (!wl || !*wl)) return vtr::err(needed + ": neither DISPLAY nor WAYLAND_DISPLAY is set");
    if (!gtk_init_check(nullptr, nullptr)) return vtr::err(needed + ": the display cannot be opened");
    g_set_prgname(core_.config.identifier.c_str());
    g_set_application_name(core_.config.product_name.c_str());
    WebKitWebContext* ctx = webkit_web_context_get_default();
    // Runs where user namespaces are allowed; a test run in a container without them turns it off.
    bool sandbox = true;
#ifdef VELTRANE_TEST_HOOKS
    if (const char* s = std::getenv("VELTRANE_TEST_WEBKIT_SANDBOX"); s && std::string_view(s) == "off") sandbox = false;
#endif
    webkit_web_context_set_sandbox_enabled(ctx, sandbox);
    // Registered before any view is made, since the first load of an own page already needs the
    // scheme to be answered.
    webkit_web_context_register_uri_scheme(ctx, origin::kScheme.data(), &GtkBackend::on_scheme_request, this, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sm, origin::kScheme.data());
    webkit_security_manager_register_uri_scheme_as_local(sm, origin::kScheme.data());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, origin::kScheme.data());
    loop_ = g_main_loop_new(nullptr, FALSE);
    return {};
  }

  // May be called from any thread; fn runs later on the main thread, in the order posted. False
  // means the queue is closed and fn will not run.
  bool post(std::function<void()> fn) override {
    std::lock_guard lock(qmu_);
    if (closed_) return false;
    q_.push_back(std::move(fn));
    // One idle source serves the whole queue: three posts before the next drain schedule it once
    // and run as one batch.
    if (!scheduled_) {
      scheduled_ = true;
      // Default priority puts posted work level with ordinary events, where an idle priority would
      // let a stream of events hold it back.
      g_idle_add_full(G_PRIORITY_DEFAULT, &GtkBackend::drain, this, nullptr);
    }
    return true;
  }

  void run_loop() override {
    // A quit may come before the loop runs, and g_main_loop_quit has no effect on a loop that is
    // not yet running; the flag remembers it.
    if (quit_) return;
    g_main_loop_run(loop_);
  }

  void quit_loop() override {
    quit_ = true;
    if (loop_) g_main_loop_quit(loop_);
  }

  void close_queue() override {
    // Declared outside the locked block, so the dropped jobs are destroyed after qmu_ is released
    // and whatever they hold may call post while being destroyed.
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(qmu_);
      closed_ = true;
      dropped.swap(q_);
    }
    // WebKit's helper processes end with their views.
    for (auto& [label, v] : views_) drop_view(*v);
    views_.clear();
    if (own_settings_) g_object_unref(own_settings_);
    own_settings_ = nullptr;
    if (tray_) g_object_unref(tray_);
    tray_ = nullptr;
    remove_own_files();
    // Lets GTK and WebKit work off what the teardown queued. Each turn is non-blocking, and the
    // loop ends when nothing was dispatched or after 100 turns.
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  }

  void remove_own_files() override {
    std::lock_guard lock(files_mu_);
    // Set even when no folder was made yet, so that a later install_tray does not create one after
    // the cleanup.
    files_removed_ = true;
    if (tray_dir_.empty()) return;
    // Errors are ignored: a folder that is already gone, or that cannot be removed, does not hold
    // up the exit.
    std::error_code ec;
    fs::remove_all(tray_dir_, ec);
  }

  void window_created(const std::string& label) override {
    // Posted because the caller may be on another thread; create_view reads the record again when
    // it runs, as the window may be gone by then.
    post([this, label] { create_view(label); });
  }
  void window_changed(const std::string& label) override {
    post([this, label] { apply(label); });
  }
  void window_destroyed(const std::string& label) override {
    post([this, label] {
      auto it = views_.find(label);
      if (it == views_.end()) return;
      // Taken out of the map before it is dropped, so that answers sent during the teardown no
      // longer find the window's view.
      auto v = std::move(it->second);
      views_.erase(it);
      drop_view(*v);
    });
  }
  void navigate(const std::string& label, const std::string& address) override {
    post([this, label, address] {
      if (View* v = view(label)) load(*v, address);
    });
  }
  void evaluate(const std::string& label, const std::string& script) override {
    post([this, label, script] {
      View* v = view(label);
      if (!v) return;
      // A script asked for during a load is meant for the coming document; run at once it would go
      // to the one being replaced. finish_load runs the held ones in order.
      if (v->loading) v->held_scripts.push_back(script);
      else run_script(*v, script);
    });
  }
  void deliver_event(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload) override {
    // The && test makes the script a no-op in a document without the page object. The payload's
    // JSON text is itself a JavaScript expression, so it is inserted as it is.
    std::string script = "window.__VELTRANE_INTERNALS__&&window.__VELTRANE_INTERNALS__.dispatch(" + js_string(event) +
                         "," + payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + ")";
    post([this, label, event, script] {
      {
        std::lock_guard lock(core_.mu);
        WindowRecord* w = core_.find(label);
        // Listeners belong to the document that registered them; the record drops them on
        // each new document.
        if (!w || !w->listeners.count(event)) return;
      }
      // Run at once even while the view is loading, unlike evaluate: a listener on record belongs
      // to the committed document, which can already receive the event.
      if (View* v = view(label)) run_script(*v, script);
    });
  }

  vtr::Status show_notification(const Notification& n) override {
    // Callers on several threads take turns, which also keeps the first-use initialisation below
    // from running twice at the same time.
    std::lock_guard lock(notify_mu_);
    if (!notify_is_initted() && !notify_init(core_.config.product_name.c_str()))
      return vtr::err(std::string("notifications are unavailable"));
    NotifyNotification* nn = notify_notification_new(n.title.c_str(), n.body.c_str(), nullptr);
    GError* error = nullptr;
    gboolean ok = notify_notification_show(nn, &error);
    // The reference is given back whether or not it was shown; error is a separate object and
    // stays readable below.
    g_object_unref(nn);
    if (!ok) {
      std::string text = error ? error->message : "the notification was not shown";
      if (error) g_error_free(error);
      return vtr::err(text);
    }
    return {};
  }

  void menus_changed() override {
    post([this] {
      for (auto& [label, v] : views_) install_menus(*v);
      // Changes made together (menu, then tray) are drawn once.
      if (tray_pending_) return;
      tray_pending_ = true;
      // Idle priority is lower than that of posted work, so jobs already queued, such as a second
      // menus_changed, run before the tray is drawn.
      g_idle_add_full(
          G_PRIORITY_DEFAULT_IDLE,
          [](gpointer data) -> gboolean {
            auto* self = static_cast<GtkBackend*>(data);
            self->tray_pending_ = false;
            // The loop may be on its way out by the time this runs; the tray is then left alone.
            if (!self->quit_) self->install_tray();
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
    });
  }

  void user_close(const std::string& label, std::function<void(bool)> done) override {
    View* v = view(label);
    // gtk_window_close does nothing for a window that was not realized yet, so no delete event
    // would come to answer done. The base class handles the close in that case.
    if (!v || !gtk_widget_get_realized(v->window)) {
      Backend::user_close(label, std::move(done));
      return;
    }
    // Queued before the close is asked for, since on_delete answers the callbacks it finds in this
    // list.
    v->on_close.push_back(std::move(done));
    gtk_window_close(GTK_WINDOW(v->window));
  }

  vtr::Status click(bool tray, const std::string& id) override {
    auto& items = tray ? tray_items_ : menu_items_;
    auto it = items.find(id);
    // A copy, so that core_.mu is free again before the entry is activated: its handler ends in
    // menu_action, which takes the same lock.
    std::optional<MenuItem> model;
    {
      std::lock_guard lock(core_.mu);
      const MenuItem* m = tray ? (core_.tray ? core_.tray->menu.find(id) : nullptr) : (core_.menu ? core_.menu->find(id) : nullptr);
      if (m) model = *m;
    }
    // An entry that is not drawn, not in the model, disabled or a submenu is left to the base
    // class.
    if (it == items.end() || !model || !model->enabled || model->kind == MenuItem::Kind::submenu)
      return Backend::click(tray, id);
    // Goes through the same "activate" signal as a click by a user, so predefined entries perform
    // their GTK or WebKit action.
    gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
    return {};
  }

  void after_navigation(const std::string& label, std::function<void()> done) override {
    // Behind the load that the navigation posted.
    post([this, label, done = std::move(done)]() mutable {
      View* v = view(label);
      if (!v) {
        done();
        return;
      }
      // load has already run, so this is the address of the load just asked for, not of the
      // document still shown. on_load_changed compares it with the committed address.
      const char* uri = webkit_web_view_get_uri(v->web);
      v->on_commit.push_back({uri ? uri : "", std::move(done)});
    });
  }

  // Three parties share the Eval: the view's list, the timer and the WebKit call. Whichever
  // finishes first answers, and the others then find it done.
  void page_eval(const std::string& label, const std::string& body, std::chrono::milliseconds limit,
                 std::function<void(vtr::Result<Json, std::string>)> done) override {
    View* v = view(label);
    if (!v) {
      done(vtr::err("window `" + label + "` does not exist"));
      return;
    }
    auto call = std::make_shared<Eval>();
    call->done = std::move(done);
    call->cancel = g_cancellable_new();
    // Answered entries are swept here, on the next eval, so the list does not grow with each call.
    std::erase_if(v->evals, [](const std::shared_ptr<Eval>& e) { return !e->done; });
    v->evals.push_back(call);
    // The timer holds the Eval through a heap-allocated shared_ptr, which the destroy callback
    // deletes both when the timer fires and when finish removes it.
    call->timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, guint(std::max<std::int64_t>(1, limit.count())),
        [](gpointer data) -> gboolean {
          auto& e = *static_cast<std::shared_ptr<Eval>*>(data);
          // Cleared before finish, which would otherwise remove the source that is just now
          // firing; returning G_SOURCE_REMOVE ends it.
          e->timer = 0;
          e->finish(vtr::err(std::string("the script did not answer in time")));
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Eval>(call), [](gpointer data) { delete static_cast<std::shared_ptr<Eval>*>(data); });
    // The text is run as the body of an async function: "return 1 + 1" answers 2, and a returned
    // promise is awaited first.
    webkit_web_view_call_async_javascript_function(
        v->web, body.c_str(), -1, nullptr, nullptr, nullptr, call->cancel,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          // Takes over the heap-allocated pointer made for this callback, so it is freed on each
          // return path.
          std::unique_ptr<std::shared_ptr<Eval>> call(static_cast<std::shared_ptr<Eval>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &error);
          // Also reached after a cancel by finish itself; done is empty by then and the error text
          // goes nowhere.
          if (!value) {
            std::string text = error ? error->message : "the script failed";
            if (error) g_error_free(error);
            (*call)->finish(vtr::err(text));
            return;
          }
          Json out = nullptr;
          // undefined has no JSON form and is answered as null, as is a value for which WebKit
          // gives no text.
          if (!jsc_value_is_undefined(value)) {
            char* text = jsc_value_to_json(value, 0);
            if (text) out = Json::parse(text, nullptr, false);
            g_free(text);
          }
          g_object_unref(value);
          (*call)->finish(std::move(out));
        },
        new std::shared_ptr<Eval>(call));
  }

 private:
  // Runs one batch on the main thread. Jobs posted while it runs go to a fresh queue and a new
  // idle source, so events get a turn between batches.
  static gboolean drain(gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self->qmu_);
      // Reset under the lock together with the swap: a post that comes later sees no drain
      // scheduled and adds one, so no job is left waiting.
      self->scheduled_ = false;
      batch.swap(self->q_);
    }
    // quit_ is tested before each job; once a job has asked to quit, the rest of the batch is
    // discarded unrun.
    while (!batch.empty() && !self->quit_) {
      auto fn = std::move(batch.front());
      batch.pop_front();
      fn();
    }
    return G_SOURCE_REMOVE;
  }

  // Null when the window has no view, either not yet or no longer. Jobs and handlers that arrive
  // late rely on this.
  View* view(const std::string& label) {
    auto it = views_.find(label);
    return it == views_.end() ? nullptr : it->second.get();
  }

  Signal* signal_data(const std::string& label) {
    // Entries are not removed with their window, so a late signal still has valid data. The
    // pointers stay put as the vector grows, because each Signal is allocated separately.
    signals_.push_back(std::make_unique<Signal>(Signal{this, label}));
    return signals_.back().get();
  }

  // The windows other than `main` show only the program's own pages: they share one web
  // process, kept apart from the one that shows the hosted console. Each keeps its own user
  // content manager, so its page object, channel key and message handler stay its own.
  WebKitWebView* process_partner(const std::string& label) const {
    // A null partner gives the view a process of its own. The first window other than `main` also
    // gets null, and the later ones join it.
    if (label == "main") return nullptr;
    for (const auto& [other, v] : views_)
      if (other != "main" && v->web && v->window) return v->web;
    return nullptr;
  }

  // The own pages are small documents: drawn without the GPU, their process holds no graphics
  // stack of its own.
  WebKitSettings* own_pages_settings(const std::string& label) {
    if (label == "main") return nullptr;
    // Made at first use and shared by the own pages; close_queue gives the reference back.
    if (!own_settings_)
      own_settings_ = webkit_settings_new_with_settings("hardware-acceleration-policy",
                                                        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
    return own_settings_;
  }

  void create_view(const std::string& label) {
    WindowConfig cfg;
    std::string url;
    {
      std::lock_guard lock(core_.mu);
      WindowRecord* w = core_.find(label);
      // The window may have been destroyed before this job ran, and a second job for the same
      // label must not replace a live view.
      if (!w || views_.count(label)) return;
      cfg = w->config;
      url = w->url;
    }
    auto v = std::make_unique<View>();
    v->label = label;
    v->key = random_key();
    Signal* sig = signal_data(label);
    v->signal = sig;
    v->ucm = webkit_user_content_manager_new();
    // Connected before the handler is registered, so that a page cannot post a message nobody
    // hears.
    g_signal_connect(v->ucm, "script-message-received::veltrane", G_CALLBACK(&GtkBackend::on_message), sig);
    webkit_user_content_manager_register_script_message_handler(v->ucm, "veltrane");
    WebKitWebView* partner = process_partner(label);
    // The content manager and the related view can be given just at construction, hence
    // g_object_new instead of a later setter.
    v->web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", v->ucm, "related-view", partner,
                                          "settings", own_pages_settings(label), nullptr));
    g_signal_connect(v->web, "load-changed", G_CALLBACK(&GtkBackend::on_load_changed), sig);
    g_signal_connect(v->web, "load-failed", G_CALLBACK(&GtkBackend::on_load_failed), sig);
    g_signal_connect(v->web, "decide-policy", G_CALLBACK(&GtkBackend::on_decide_policy), sig);
    g_signal_connect(v->web, "web-process-terminated", G_CALLBACK(&GtkBackend::on_web_process_ended), sig);
    v->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // A reference of its own, so that the pointer stays valid through gtk_widget_destroy in
    // drop_view.
    g_object_ref_sink(v->window);
    gtk_window_set_default_size(GTK_WINDOW(v->window), cfg.width, cfg.height);
    gtk_window_set_resizable(GTK_WINDOW(v->window), cfg.resizable);
    gtk_window_set_decorated(GTK_WINDOW(v->window), cfg.decorations);
    gtk_window_set_deletable(GTK_WINDOW(v->window), cfg.closable);
    gtk_window_set_keep_above(GTK_WINDOW(v->window), cfg.always_on_top);
    if (cfg.center) gtk_window_set_position(GTK_WINDOW(v->window), GTK_WIN_POS_CENTER);
    v->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(v->window), v->box);
    // Packed from the end, so that the menu bar, packed from the start whenever it is rebuilt,
    // stays above the page.
    gtk_box_pack_end(GTK_BOX(v->box), GTK_WIDGET(v->web), TRUE, TRUE, 0);
    g_signal_connect(v->window, "delete-event", G_CALLBACK(&GtkBackend::on_delete), sig);
    g_signal_connect(v->window, "notify::is-active", G_CALLBACK(&GtkBackend::on_active), sig);
    g_signal_connect(v->window, "window-state-event", G_CALLBACK(&GtkBackend::on_window_state), sig);
    View& ref = *v;
    // Stored before apply, which finds the view by its label. ref stays valid because the map
    // holds a pointer and the View itself does not move.
    views_[label] = std::move(v);
    install_menus(ref);
    // Has to come before load: it installs the user scripts, which run at document start and would
    // be missing from the first page.
    apply(label);
    load(ref, url);
  }

  void end_commit_waits(View& v) {
    // The list is moved out first, since a callback may register a new wait or end up here again.
    auto waiting = std::move(v.on_commit);
    v.on_commit.clear();
    for (auto& w : waiting) w.done();
  }

  static void end_evals(View& v, const std::string& why) {
    // Moved out for the same reason as in end_commit_waits: an answer may start another eval in
    // this view.
    auto waiting = std::move(v.evals);
    v.evals.clear();
    for (auto& e : waiting) e->finish(vtr::err(why));
  }

  // Answers whoever still waits, then silences the signals, then destroys the widgets. The caller
  // removes the entry from views_.
  void drop_view(View& v) {
    end_commit_waits(v);
    end_evals(v, "the window closed");
    // The window is going away, so a pending close request is reported as closed.
    for (auto& done : v.on_close) done(true);
    v.on_close.clear();
    // Each handler was connected with v.signal as its data, so one match per object removes them
    // all before the destruction sends signals of its own.
    for (gpointer obj : {gpointer(v.ucm), gpointer(v.web), gpointer(v.window)})
      if (obj) g_signal_handlers_disconnect_matched(obj, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, v.signal);
    if (v.window) {
      // Destroying the window takes the box, the menu bar and the web view with it; the unref then
      // gives up the reference taken in create_view.
      gtk_widget_destroy(v.window);
      g_object_unref(v.window);
      v.window = nullptr;
    }
    if (v.accel) g_object_unref(v.accel);
    v.accel = nullptr;
    if (v.ucm) g_object_unref(v.ucm);
    v.ucm = nullptr;
  }

  // The page object goes only to the own pages and the origins the program named; the
  // window's own scripts run in every top document.
  std::string gated_page_object(const View& v, const std::vector<std::string>& origins) {
    // Entries are compared as whole strings with protocol, "//" and host, so one that ends in a
    // slash or has a path would not match.
    Json allowed = Json::array({std::string(origin::kCustomOrigin)});
    for (const auto& o : origins) allowed.push_back(o);
    // The enclosing function keeps the key out of the page's global scope. On another origin it
    // returns before the page object's code runs, though the script itself is installed for every
    // document.
    return "(function () {\nconst __VELTRANE_CHANNEL_KEY__ = " + js_string(v.key) + ";\nif (" + allowed.dump() +
           ".indexOf(location.protocol + \"//\" + location.host) < 0) return;\n" + page_object_script() + "\n})();";
  }

  // Brings the GTK window in line with its record and may run any number of times. The record is
  // copied under the lock and GTK is called after it is released, as its signals lead to handlers
  // that lock core_.mu.
  void apply(const std::string& label) {
    View* v = view(label);
    if (!v) return;
    std::string title;
    bool visible, focused, minimized;
    std::vector<std::string> scripts;
    {
      std::lock_guard lock(core_.mu);
      WindowRecord* w = core_.find(label);
      if (!w) return;
      title = w->title;
      visible = w->visible;
      focused = w->focused;
      minimized = w->minimized;
      scripts.push_back(gated_page_object(*v, core_.page_origins));
      // Skips entry 0, the framework's page object, in whose place the gated form was just added;
      // the list must therefore not be empty.
      scripts.insert(scripts.end(), w->init_scripts.begin() + 1, w->init_scripts.end());
      for (const auto& [k, s] : w->keyed_init_scripts) scripts.push_back(s);
    }
    gtk_window_set_title(GTK_WINDOW(v->window), title.c_str());
    // Compared first, so that a change of title or focus does not reinstall the scripts. New ones
    // take effect with the next document.
    if (scripts != v->scripts) {
      webkit_user_content_manager_remove_all_scripts(v->ucm);
      for (const auto& s : scripts) {
        WebKitUserScript* us = webkit_user_script_new(s.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(v->ucm, us);
        // The content manager holds its own reference.
        webkit_user_script_unref(us);
      }
      v->scripts = std::move(scripts);
    }
    bool mapped_now = false;
    if (visible && !v->shown) {
      gtk_widget_show_all(v->window);
      v->shown = true;
      mapped_now = true;
    } else if (!visible && v->shown) {
      gtk_widget_hide(v->window);
      v->shown = false;
    }
    if (minimized != v->iconified) {
      // Noted before the window manager answers, so another apply in the meantime does not ask
      // again; on_window_state records what really happens.
      v->iconified = minimized;
      if (minimized) gtk_window_iconify(GTK_WINDOW(v->window));
      else gtk_window_deiconify(GTK_WINDOW(v->window));
      // Restoring a window counts as showing it, so it is given the focus below even if it still
      // reads as active.
      mapped_now = mapped_now || !minimized;
    }
    // A window shown again may still read as active until the X server's report of the focus it
    // lost on hiding arrives; it is given the focus all the same.
    if (visible && focused && !minimized && (mapped_now || !gtk_window_is_active(GTK_WINDOW(v->window))))
      gtk_window_present(GTK_WINDOW(v->window));
  }

  void load(View& v, const std::string& address) {
    end_commit_waits(v);  // the loads they wait for are replaced
    // Set here and not first at WebKit's own start signal, so that an evaluate posted right after
    // the navigation is held for the new document.
    v.loading = true;
    webkit_web_view_load_uri(v.web, custom_form(address).c_str());
  }

  // No callback is passed, so the script's value and its errors are dropped; page_eval is the way
  // to get a result.
  void run_script(View& v, const std::string& script) {
    webkit_web_view_evaluate_javascript(v.web, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // --- menus and tray ---
  GtkWidget* build_menu(const std::vector<MenuItem>& items, bool tray, bool record) {
    GtkWidget* menu = gtk_menu_new();
    fill_menu(menu, items, tray, record);
    return menu;
  }

  void fill_menu(GtkWidget* menu, const std::vector<MenuItem>& items, bool tray, bool record) {
    for (const auto& it : items) {
      GtkWidget* w = nullptr;
      switch (it.kind) {
        case MenuItem::Kind::separator:
          w = gtk_separator_menu_item_new();
          break;
        case MenuItem::Kind::submenu:
          w = gtk_menu_item_new_with_label(it.text.c_str());
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build_menu(it.items, tray, record));
          break;
        case MenuItem::Kind::predefined:
          // A role that is not drawn is skipped entirely: continue moves on to the next entry of
          // the outer loop, so nothing is appended.
          if (!drawn_role(it.role)) continue;
          [[fallthrough]];
        case MenuItem::Kind::item:
          w = gtk_menu_item_new_with_label(it.text.c_str());
          // The widget owns this copy of the id and frees it with g_free when it goes, so the
          // handlers do not depend on the menu model.
          g_object_set_data_full(G_OBJECT(w), "veltrane-id", g_strdup(it.id.c_str()), g_free);
          g_signal_connect(w, "activate", G_CALLBACK(tray ? &GtkBackend::on_tray_item : &GtkBackend::on_menu_item), this);
          if (!it.accelerator.empty() && !tray) {
            guint key = 0;
            GdkModifierType mods{};
            gtk_accelerator_parse(gtk_accelerator(it.accelerator).c_str(), &key, &mods);
            // This just shows the shortcut beside the text. The keys themselves are connected per
            // window in connect_accelerators.
            if (key) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(w))), key, mods);
          }
          // Plain pointers without a reference, so the map has to be cleared whenever these
          // widgets are destroyed or replaced.
          if (record && !it.id.empty()) (tray ? tray_items_ : menu_items_)[it.id] = w;
          break;
      }
      gtk_widget_set_sensitive(w, it.enabled);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);
  }

  // Writes kind, id and children, such as "K:file(K:open())" with each K the kind's number. Text
  // and the enabled state are left out, because relabel can change those in place.
  static std::string menu_shape(const std::vector<MenuItem>& items) {
    std::string out;
    for (const auto& it : items) out += std::to_string(int(it.kind)) + ":" + it.id + "(" + menu_shape(it.items) + ")";
    return out;
  }

  // Walks the model, not the widgets; entries without a recorded widget, such as separators, are
  // passed over while their children are still visited.
  static void relabel(const std::vector<MenuItem>& items, const std::map<std::string, GtkWidget*>& widgets) {
    for (const auto& it : items) {
      relabel(it.items, widgets);
      if (auto w = widgets.find(it.id); w != widgets.end()) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(w->second), it.text.c_str());
        gtk_widget_set_sensitive(w->second, it.enabled);
      }
    }
  }

  // The four roles refused here get neither a menu entry nor a shortcut.
  static bool drawn_role(const std::string& role) {
    return role != "services" && role != "hide" && role != "hide_others" && role != "show_all";
  }

  // A menu bar in `main`; every window takes the accelerators.
  void install_menus(View& v) {
    std::optional<Menu> menu;
    {
      std::lock_guard lock(core_.mu);
      menu = core_.menu;
    }
    if (v.menubar) {
      // The bar and the accelerator group are rebuilt from the model each time instead of being
      // compared with it.
      gtk_widget_destroy(v.menubar);
      v.menubar = nullptr;
    }
    if (v.accel) {
      gtk_window_remove_accel_group(GTK_WINDOW(v.window), v.accel);
      g_object_unref(v.accel);
    }
    v.accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(v.window), v.accel);
    // Without a menu the window keeps an empty accelerator group, so shortcuts of an earlier menu
    // stop working.
    if (!menu) return;
    connect_accelerators(v.accel, menu->items);
    if (v.label != "main") return;
    // The recorded widgets were destroyed with the old bar above, so their pointers go before the
    // new bar fills the map.
    menu_items_.clear();
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& it : menu->items) {
      GtkWidget* top = gtk_menu_item_new_with_label(it.text.c_str());
      if (it.kind == MenuItem::Kind::submenu)
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), build_menu(it.items, false, true));
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    v.menubar = bar;
    gtk_box_pack_start(GTK_BOX(v.box), bar, FALSE, FALSE, 0);
    // A window not yet shown is left as it is; apply shows the bar with the rest of the window
    // later.
    if (v.shown) gtk_widget_show_all(bar);
  }

  void connect_accelerators(GtkAccelGroup* accel, const std::vector<MenuItem>& items) {
    for (const auto& it : items) {
      connect_accelerators(accel, it.items);
      // Disabled entries get no shortcut, since the key would otherwise still trigger them.
      // Children are handled before this test, so they do not depend on their parent.
      if (it.accelerator.empty() || !it.enabled || (it.kind == MenuItem::Kind::predefined && !drawn_role(it.role)))
        continue;
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(gtk_accelerator(it.accelerator).c_str(), &key, &mods);
      // GTK reports a key of 0 for text it cannot parse; the entry then works by clicking alone.
      if (!key) continue;
      // The closure owns the Accel and the group owns the closure, so releasing the group in
      // install_menus or drop_view frees both.
      GClosure* closure = g_cclosure_new(
          G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) -> gboolean {
            auto* a = static_cast<Accel*>(data);
            a->self->menu_action(a->id);
            return TRUE;
          }),
          new Accel{this, it.id}, [](gpointer data, GClosure*) { delete static_cast<Accel*>(data); });
      gtk_accel_group_connect(accel, key, mods, GTK_ACCEL_VISIBLE, closure);
    }
  }

  void install_tray() {
    std::optional<TrayIcon> tray;
    {
      std::lock_guard lock(core_.mu);
      tray = core_.tray;
    }
    if (!tray) return;
    // Held while the image is written, so that a restart's removal from another thread either
    // finds the folder complete or stops it being made.
    std::lock_guard files(files_mu_);
    if (files_removed_) return;
    if (tray_dir_.empty()) {
      // Falls back to /tmp when the variable is unset or empty.
      const char* run = std::getenv("XDG_RUNTIME_DIR");
      std::string tmpl = std::string(run && *run ? run : "/tmp") + "/" + core_.config.identifier + "-tray-XXXXXX";
      // mkdtemp replaces the six X characters in tmpl with a unique ending. On failure no tray is
      // drawn, and the next menu change tries again.
      if (!::mkdtemp(tmpl.data())) return;
      tray_dir_ = tmpl;
    }
    // A new name for each image, so that the indicator reloads it; a transparent square when
    // the model has none.
    std::string name = "tray-" + std::to_string(++tray_serial_);
    // The byte count must match exactly, four per pixel: 32 by 32 needs 4096. A shorter buffer
    // would be read past its end.
    const bool has_image = tray->icon_width && tray->icon_height &&
                           tray->icon_rgba.size() == std::size_t(tray->icon_width) * tray->icon_height * 4;
    GdkPixbuf* pb = nullptr;
    if (has_image) {
      // The pixbuf uses the bytes of tray directly without copying them, so it is released below
      // while tray is still alive.
      pb = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(tray->icon_rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
                                    int(tray->icon_width), int(tray->icon_height), int(tray->icon_width * 4), nullptr,
                                    nullptr);
    } else {
      pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
      gdk_pixbuf_fill(pb, 0);
    }
    const std::string file = tray_dir_ + "/" + name + ".png";
    gdk_pixbuf_save(pb, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pb);
    if (!tray_) {
      // The indicator's bus path is made from the id.
      std::string id = core_.config.identifier;
      // Each character other than a letter or digit becomes an underscore: "com.example.app" turns
      // into "com_example_app".
      for (char& c : id)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      // Images go by full path: the library's own icon folder lookup reads past its list.
      tray_ = app_indicator_new(id.c_str(), file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    }
    app_indicator_set_icon_full(tray_, file.c_str(), tray->tooltip.c_str());
    app_indicator_set_title(tray_, tray->tooltip.c_str());
    // The indicator fails on a replaced menu or removed entries: it gets its menu once, and a
    // later model of the same shape only relabels the entries.
    const std::string shape = menu_shape(tray->menu.items);
    if (!tray_menu_) {
      tray_menu_ = build_menu(tray->menu.items, true, true);
      tray_shape_ = shape;
      app_indicator_set_menu(tray_, GTK_MENU(tray_menu_));
    } else if (shape == tray_shape_) {
      relabel(tray->menu.items, tray_items_);
    } else {
      // The menu widget stays the one the indicator was given and just its entries change. The
      // returned list is a copy, so the entries can be destroyed while it is walked.
      GList* old = gtk_container_get_children(GTK_CONTAINER(tray_menu_));
      for (GList* l = old; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
      g_list_free(old);
      // Cleared between destroying the old entries and filling in the new ones, which record
      // themselves again.
      tray_items_.clear();
      fill_menu(tray_menu_, tray->menu.items, true, true);
      tray_shape_ = shape;
    }
    app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
  }

  static void on_menu_item(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    // Copied into a string, because the action may rebuild the menu and free the widget that holds
    // the id.
    std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "veltrane-id"));
    self->menu_action(id);
  }

  static void on_tray_item(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "veltrane-id"));
    (void)self->core_.click_tray_menu(id);
  }

  // Predefined entries map to GTK and WebKit actions; the rest reach the program.
  void menu_action(const std::string& id) {
    // Stays empty for entries of the program and for unknown ids; an empty role matches none of
    // the cases below, so the click reaches click_menu.
    std::string role;
    {
      std::lock_guard lock(core_.mu);
      if (core_.menu)
        if (const MenuItem* m = core_.menu->find(id); m && m->kind == MenuItem::Kind::predefined) role = m->role;
    }
    // Stays null when none of the windows is active; the editing and window roles then do nothing.
    View* focused = nullptr;
    for (auto& [label, v] : views_)
      if (gtk_window_is_active(GTK_WINDOW(v->window))) focused = v.get();
    static const std::map<std::string, const char*> editing = {
        {"undo", WEBKIT_EDITING_COMMAND_UNDO}, {"redo", WEBKIT_EDITING_COMMAND_REDO},
        {"cut", WEBKIT_EDITING_COMMAND_CUT},   {"copy", WEBKIT_EDITING_COMMAND_COPY},
        {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select_all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
    // These act on the page in the active window and are not reported to the program.
    if (auto e = editing.find(role); e != editing.end()) {
      if (focused) webkit_web_view_execute_editing_command(focused->web, e->second);
      return;
    }
    if (role == "fullscreen" || role == "maximize") {
      if (!focused) return;
      GdkWindow* gw = gtk_widget_get_window(focused->window);
      // A window that is not realized has no GdkWindow and counts as neither full-screen nor
      // maximized, so the role turns the state on.
      auto state = gw ? gdk_window_get_state(gw) : GdkWindowState{};
      if (role == "fullscreen") {
        if (state & GDK_WINDOW_STATE_FULLSCREEN) gtk_window_unfullscreen(GTK_WINDOW(focused->window));
        else gtk_window_fullscreen(GTK_WINDOW(focused->window));
      } else if (state & GDK_WINDOW_STATE_MAXIMIZED) {
        gtk_window_unmaximize(GTK_WINDOW(focused->window));
      } else {
        gtk_window_maximize(GTK_WINDOW(focused->window));
      }
      return;
    }
    if (role == "about") {
      // A pixbuf, not an icon name: the program's icon need not be installed in a theme.
      GdkPixbuf* logo = about_logo();
      gtk_show_about_dialog(focused ? GTK_WINDOW(focused->window) : nullptr, "program-name",
                            core_.config.product_name.c_str(), "version", core_.config.version.c_str(), "logo", logo,
                            nullptr);
      // The dialog keeps its own reference, so the one from about_logo is released here.
      if (logo) g_object_unref(logo);
      return;
    }
    (void)core_.click_menu(id);
  }

  // The configured logo, no larger than a dialog's icon; nothing when there is none or it does
  // not decode.
  GdkPixbuf* about_logo() const {
    const std::string& png = core_.config.logo_png;
    if (png.empty()) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
    // close comes first in the expression because a loader must be closed even after a failed
    // write; with ok first, && would skip the call.
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loader owns the image, so a reference is taken before the loader is released. The caller
    // gets that reference.
    if (pb) g_object_ref(pb);
    g_object_unref(loader);
    if (!pb) return nullptr;
    constexpr int kMaxSide = 128;
    const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
    if (w <= kMaxSide && h <= kMaxSide) return pb;
    // The longer side becomes 128: 512 by 256 has a scale of 0.25 and gives 128 by 64. The lower
    // bound of 1 matters for thin images: 1000 by 2 would round to a height of 0.
    const double scale = double(kMaxSide) / std::max(w, h);
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pb, std::max(1, int(w * scale + 0.5)), std::max(1, int(h * scale + 0.5)),
                                                GDK_INTERP_BILINEAR);
    g_object_unref(pb);
    return scaled;
  }

  // Searches GTK's own list of top-level windows, since the about dialog is not kept in views_. A
  // dialog that exists but is hidden is listed with "visible" false.
  Json dialogs() override {
    Json out = Json::array();
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
      if (!GTK_IS_ABOUT_DIALOG(l->data)) continue;
      GtkAboutDialog* d = GTK_ABOUT_DIALOG(l->data);
      GdkPixbuf* logo = gtk_about_dialog_get_logo(d);
      const char* name = gtk_about_dialog_get_program_name(d);
      const char* version = gtk_about_dialog_get_version(d);
      out.push_back({{"kind", "about"},
                     {"visible", bool(gtk_widget_get_visible(GTK_WIDGET(d)))},
                     {"program_name", name ? name : ""},
                     {"version", version ? version : ""},
                     {"logo", logo ? Json{{"width", gdk_pixbuf_get_width(logo)}, {"height", gdk_pixbuf_get_height(logo)}}
                                   : Json(nullptr)}});
    }
    // Frees the list alone; the windows in it are not owned here.
    g_list_free(tops);
    return out;
  }

  // --- WebKit and GTK signals ---
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    App::Response r = self->core_.app().serve(webkit_uri_scheme_request_get_uri(request));
    // Failures are sent as plain text whatever type serve gave: a 404 gets a fixed body, other
    // statuses keep theirs.
    if (r.status != 200) {
      r.mime = "text/plain";
      r.body = r.status == 404 ? "not found" : r.body;
    }
    // Copies the body, as WebKit may read the stream after r is gone.
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, gint64(r.body.size()));
    webkit_uri_scheme_response_set_status(resp, guint(r.status), nullptr);
    webkit_uri_scheme_response_set_content_type(resp, r.mime.c_str());
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* sig = static_cast<Signal*>(data);
    GtkBackend* self = sig->self;
    View* v = self->view(sig->label);
    if (!v) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    // Parsed without exceptions: text that is not JSON gives a discarded value, which fails the
    // object test below.
    Json msg = Json::parse(text ? text : "", nullptr, false);
    g_free(text);
    // Any frame can post to the channel; only the page object knows the key.
    if (!msg.is_object() || !msg.contains("key") || !msg["key"].is_string() || msg["key"].get<std::string>() != v->key)
      return;
    // Without an integer id there is no call to settle in the page, so such a message is dropped
    // without an answer.
    if (!msg.contains("id") || !msg["id"].is_number_integer() || !msg.contains("command") || !msg["command"].is_string())
      return;
    Invocation inv;
    inv.command = msg["command"].get<std::string>();
    // Moved, not copied: the call refuses arguments too deep to copy before anything copies them.
    inv.args = msg.contains("args") ? std::move(msg["args"]) : Json::object();
    // The window and the page address come from the view and not from the message, so a page
    // cannot name another window or origin for its call.
    inv.window = v->label;
    inv.page_url = v->committed;
    const std::int64_t id = msg["id"].get<std::int64_t>();
    // Taken by value with the label, because the answer may come when the view is gone or shows
    // another document.
    const std::uint64_t document = v->document;
    const std::string label = v->label;
    self->core_.app().handle_call(inv, [self, label, document, id](CommandResult r) {
      std::string value = r ? r->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) : js_string(r.error());
      std::string script = "window.__VELTRANE_INTERNALS__&&window.__VELTRANE_INTERNALS__.settle(" + std::to_string(id) +
                           "," + (r ? "true" : "false") + "," + value + ")";
      // The answer may arrive on another thread, so the script is posted to the main one. A call
      // with id 7 that resolves to null runs settle(7,true,null).
      self->post([self, label, document, script] {
        View* v = self->view(label);
        // Ids restart with each document: an answer for a replaced page settles nothing.
        if (v && v->document == document) self->run_script(*v, script);
      });
    });
  }

  static void on_load_changed(WebKitWebView* web, WebKitLoadEvent event, gpointer data) {
    auto* sig = static_cast<Signal*>(data);
    GtkBackend* self = sig->self;
    View* v = self->view(sig->label);
    if (!v) return;
    if (event == WEBKIT_LOAD_STARTED) v->loading = true;
    if (event == WEBKIT_LOAD_COMMITTED) {
      // A new document begins at the commit: the counter makes answers to the old page's calls
      // stale, and evals still running there are ended.
      ++v->document;
      end_evals(*v, "the document was replaced");
      const char* uri = webkit_web_view_get_uri(web);
      std::string address = uri ? uri : "";
      v->committed = address;
      {
        std::lock_guard lock(self->core_.mu);
        if (WindowRecord* w = self->core_.find(v->label)) {
          // A reload commits the same address and adds no history entry, while the listeners below
          // are cleared in either case.
          if (w->url != address) {
            w->url = address;
            keep_newest(w->navigations, address);
          }
          w->listeners.clear();
        }
      }
      std::vector<View::CommitWait> waiting;
      // Takes out the waits for this address and leaves the others for their own commit. They run
      // after the erase, as a callback may add new waits to the list.
      std::erase_if(v->on_commit, [&](View::CommitWait& w) {
        if (w.address != address) return false;
        waiting.push_back(std::move(w));
        return true;
      });
      for (auto& w : waiting) w.done();
    }
    if (event == WEBKIT_LOAD_REDIRECTED) {
      const char* uri = webkit_web_view_get_uri(web);
      // The commit will report the redirected address, so the waits follow it; otherwise they
      // would not match.
      for (auto& w : v->on_commit) w.address = uri ? uri : "";
    }
    if (event == WEBKIT_LOAD_FINISHED) self->finish_load(*v);
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    auto* sig = static_cast<Signal*>(data);
    View* v = sig->self->view(sig->label);
    // A load replaced by the next one is not a failure of the window.
    if (!v || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
    // Waits are answered on failure too, so a caller learns that the navigation is over but not
    // that it failed.
    sig->self->end_commit_waits(*v);
    sig->self->finish_load(*v);
    // FALSE leaves the error page to WebKit.
    return FALSE;
  }

  void finish_load(View& v) {
    // Cleared before the held scripts run, so that later evaluate calls go straight to the
    // document.
    v.loading = false;
    auto held = std::move(v.held_scripts);
    v.held_scripts.clear();
    for (const auto& s : held) run_script(v, s);
  }

  static gboolean on_decide_policy(WebKitWebView* web, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // FALSE leaves the decision to WebKit's default. Navigations inside a page do not pass through
    // load, so the http form has to be caught here as well.
    if (!uri || !is_http_form(uri)) return FALSE;
    // The request is dropped and its custom-scheme form loaded in this same view, also when the
    // page asked for a new window.
    webkit_policy_decision_ignore(decision);
    webkit_web_view_load_uri(web, custom_form(uri).c_str());
    return TRUE;
  }

  static void on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* sig = static_cast<Signal*>(data);
    if (View* v = sig->self->view(sig->label)) end_evals(*v, "the web process ended");
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* sig = static_cast<Signal*>(data);
    GtkBackend* self = sig->self;
    std::vector<std::function<void(bool)>> waiting;
    // Taken out before the core is asked, because a close that goes on leads to drop_view, which
    // would answer the same callbacks.
    if (View* v = self->view(sig->label)) waiting.swap(v->on_close);
    bool closed = self->core_.request_close(sig->label);
    for (auto& done : waiting) done(closed);
    return TRUE;  // the core destroys the window when the close goes on
  }

  static void on_active(GObject* obj, GParamSpec*, gpointer data) {
    auto* sig = static_cast<Signal*>(data);
    Core& core = sig->self->core_;
    bool active = gtk_window_is_active(GTK_WINDOW(obj));
    std::vector<std::pair<std::string, bool>> changes;
    {
      std::lock_guard lock(core.mu);
      if (!core.find(sig->label)) return;
      // The records change under the lock; the events are sent after it is released, as their
      // receivers may need the core.
      changes = core.set_focus(sig->label, active);
    }
    core.fire_focus_events(std::move(changes));
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
    auto* sig = static_cast<Signal*>(data);
    GtkBackend* self = sig->self;
    // Other state changes, such as maximizing, arrive here too and are passed on untouched.
    if (!(ev->changed_mask & GDK_WINDOW_STATE_ICONIFIED)) return FALSE;
    bool iconified = ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
    // View and record are updated together, so the next apply sees no difference and does not undo
    // what the user did.
    if (View* v = self->view(sig->label)) v->iconified = iconified;
    std::lock_guard lock(self->core_.mu);
    if (WindowRecord* w = self->core_.find(sig->label)) w->minimized = iconified;
    return FALSE;
  }

  GMainLoop* loop_ = nullptr;
  // Atomic because quit_loop may be called from another thread while drain and the tray job read
  // it.
  std::atomic<bool> quit_{false};
  // Guards q_, scheduled_ and closed_. Jobs run without it, so they may post more.
  std::mutex qmu_;
  std::deque<std::function<void()>> q_;
  bool scheduled_ = false;
  bool closed_ = false;
  std::mutex notify_mu_;

  // Main thread only.
  WebKitSettings* own_settings_ = nullptr;
  std::map<std::string, std::unique_ptr<View>> views_;
  // Holds the handlers' data for as long as the backend lives, beyond the windows they belong to.
  std::vector<std::unique_ptr<Signal>> signals_;
  std::map<std::string, GtkWidget*> menu_items_;  // drawn entries of `main`'s bar, by id
  std::map<std::string, GtkWidget*> tray_items_;
  AppIndicator* tray_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;
  // The shape of the entries now in tray_menu_, as menu_shape writes it; an equal shape means
  // relabelling is enough.
  std::string tray_shape_;
  // True while a tray redraw is scheduled, so that several menu changes share it.
  bool tray_pending_ = false;
  std::mutex files_mu_;  // tray_dir_ and files_removed_
  std::string tray_dir_;
  bool files_removed_ = false;
  unsigned tray_serial_ = 0;
};

}  // namespace

std::unique_ptr<Backend> make_gtk_backend(Core& core) { return std::make_unique<GtkBackend>(core); }

}  // namespace webview::detail
