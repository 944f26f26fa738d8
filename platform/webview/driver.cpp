/*
 * Lets a test program steer and inspect the running application over a Unix socket, with one JSON
 * object per line in each direction. An accept thread starts a reader thread for each admitted
 * connection; the reader checks a request, registers its id and either answers at once or posts
 * the work to the backend's main thread. Results return by key to the connection's shared state
 * and leave through its writer thread, so answers may go out in another order than the requests
 * came. Shutdown has a fixed order: end accepting, end reading, join the connection threads, then
 * close the descriptors.
 */
#include "platform/webview/driver.hpp"

#ifdef VELTRANE_TEST_HOOKS

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>

#include "common/codec/codec.hpp"
#include "common/json/json.hpp"
#include "platform/webview/app_origin.hpp"
#include "platform/webview/core.hpp"
#include "platform/webview/unix_socket.hpp"

namespace webview::detail {

using namespace std::chrono_literals;

namespace {

// Thrown by the helpers and the ops below. serve catches it on the reading thread and the posted
// job catches it on the main thread; either way the client gets "ok": false with this message.
struct OpError {
  std::string message;
};

// A call the channel answers with a rejection without running it.
struct Refusal {
  std::string message;
};

// The reference points into req and lasts no longer than it. The key is tested first because
// operator[] on a const Json must not be given a missing key; a req that is not an object also
// counts as lacking the field.
const Json& need(const Json& req, const char* key) {
  if (!req.contains(key)) throw OpError{std::string("missing field \"") + key + "\""};
  return req[key];
}

std::string need_string(const Json& req, const char* key) {
  const Json& v = need(req, key);
  if (!v.is_string()) throw OpError{std::string("field \"") + key + "\" must be a string"};
  return v.get<std::string>();
}

Json window_summary(const WindowRecord& w) {
  return {{"label", w.config.label}, {"url", w.url},         {"title", w.title},
          {"visible", w.visible},    {"focused", w.focused}, {"minimized", w.minimized}};
}

// Runs on the main thread; answers the op's result.
Json main_op(Core& c, const std::string& op, const Json& req) {
  App app = c.app();
  if (op == "ping") return "pong";
  if (op == "windows") {
    std::lock_guard lock(c.mu);
    Json out = Json::array();
    for (const auto& w : c.windows) out.push_back(window_summary(w));
    return out;
  }
  if (op == "window") {
    std::string label = need_string(req, "window");
    std::lock_guard lock(c.mu);
    WindowRecord* w = c.find(label);
    if (!w) throw OpError{"window `" + label + "` does not exist"};
    Json j = window_json(*w);
    j["init_scripts"].erase(0);  // the framework's own page object, present in every window
    return j;
  }
  if (op == "events") {
    // The comparison below is strict: with events 4, 5 and 6 stored and since 5, just 6 is
    // returned, so a client can poll by passing the last seq it has seen.
    std::uint64_t since = req.value("since", std::uint64_t{0});
    std::optional<std::string> only;
    if (req.contains("window")) only = need_string(req, "window");
    std::lock_guard lock(c.mu);
    Json out = Json::array();
    for (const auto& e : c.events)
      if (e.seq > since && (!only || *only == e.window))
        out.push_back({{"seq", e.seq},
                       {"window", e.window},
                       {"event", e.event},
                       {"payload", Json(e.payload)},
                       {"payload_json", e.payload.dump()}});
    return out;
  }
  if (op == "notifications") {
    std::lock_guard lock(c.mu);
    Json out = Json::array();
    for (const auto& n : c.notifications) out.push_back({{"title", n.title}, {"body", n.body}});
    return out;
  }
  if (op == "openings") {
    std::lock_guard lock(c.mu);
    Json out = Json::array();
    for (const auto& o : c.openings) {
      Json j = {{"target", o.target}, {"ok", o.ok}};
      if (!o.ok) j["error"] = o.error;
      out.push_back(j);
    }
    return out;
  }
  if (op == "launches") {
    std::lock_guard lock(c.mu);
    Json out = Json::array();
    for (const auto& l : c.launches) out.push_back({{"args", l.args}, {"cwd", l.cwd}});
    return out;
  }
  if (op == "menus") {
    std::lock_guard lock(c.mu);
    return {{"menu", c.menu ? to_json(*c.menu) : Json(nullptr)}, {"tray", c.tray ? to_json(*c.tray) : Json(nullptr)}};
  }
  if (op == "focus" || op == "minimize" || op == "unminimize") {
    std::string label = need_string(req, "window");
    auto w = app.window(label);
    if (!w) throw OpError{"window `" + label + "` does not exist"};
    vtr::Status s = op == "focus" ? w->focus() : op == "minimize" ? w->minimize() : w->unminimize();
    if (!s) throw OpError{s.error()};
    return nullptr;
  }
  if (op == "run_event") {
    std::string kind = need_string(req, "event");
    if (kind == "reopen") {
      RunEvent ev;
      ev.kind = RunEvent::Kind::reopen;
      {
        // The lock ends with this block, so fire_run_event below starts without c.mu held by this
        // thread.
        std::lock_guard lock(c.mu);
        ev.has_visible_windows = std::any_of(c.windows.begin(), c.windows.end(), [](auto& w) { return w.visible; });
      }
      c.fire_run_event(ev);
      return nullptr;
    }
    if (kind == "opened") {
      const Json& urls = need(req, "urls");
      if (!urls.is_array()) throw OpError{"field \"urls\" must be an array of strings"};
      std::vector<std::string> list;
      for (const auto& u : urls) {
        if (!u.is_string()) throw OpError{"field \"urls\" must be an array of strings"};
        list.push_back(u.get<std::string>());
      }
      c.deliver_opened(list);
      return nullptr;
    }
    if (kind == "exit_requested") {
      std::optional<int> code;
      if (req.contains("code") && req["code"].is_number_integer()) code = req["code"].get<int>();
      return {{"exiting", c.request_exit(code)}};
    }
    throw OpError{"unknown run event \"" + kind + "\""};
  }
  if (op == "dialogs") return c.backend->dialogs();
  if (op == "menu_click" || op == "tray_click") {
    std::string id = need_string(req, "item");
    auto s = c.backend->click(op == "tray_click", id);
    if (!s) throw OpError{s.error()};
    return nullptr;
  }
  if (op == "tray_icon") {
    TrayIconEvent ev;
    std::string kind = req.value("kind", "click"), button = req.value("button", "left"), state = req.value("state", "up");
    static const std::map<std::string, TrayIconEvent::Kind> kinds = {
        {"click", TrayIconEvent::Kind::click}, {"double_click", TrayIconEvent::Kind::double_click},
        {"enter", TrayIconEvent::Kind::enter}, {"move", TrayIconEvent::Kind::move}, {"leave", TrayIconEvent::Kind::leave}};
    static const std::map<std::string, TrayIconEvent::Button> buttons = {
        {"left", TrayIconEvent::Button::left}, {"right", TrayIconEvent::Button::right}, {"middle", TrayIconEvent::Button::middle}};
    // Checked here so that the at() lookups below find their keys, and an unknown word becomes an
    // OpError instead of a std::out_of_range.
    if (!kinds.count(kind) || !buttons.count(button) || (state != "up" && state != "down"))
      throw OpError{"bad tray icon event"};
    ev.kind = kinds.at(kind);
    ev.button = buttons.at(button);
    ev.state = state == "up" ? TrayIconEvent::State::up : TrayIconEvent::State::down;
    c.click_tray_icon(ev);
    return nullptr;
  }
  if (op == "second_launch") {
    SecondLaunch l;
    const Json& args = need(req, "args");
    if (!args.is_array()) throw OpError{"field \"args\" must be an array of strings"};
    for (const auto& a : args) {
      if (!a.is_string()) throw OpError{"field \"args\" must be an array of strings"};
      l.args.push_back(a.get<std::string>());
    }
    l.cwd = req.value("cwd", "/");
    c.deliver_second_launch(l, c.deep_links(l.args));
    return nullptr;
  }
  throw OpError{"unknown op \"" + op + "\""};
}

using Done = std::function<void(vtr::Result<Json, std::string>)>;

// Ops whose answer waits for the backend (a load to commit, a close to be decided, a script);
// false for the others. Main thread.
bool async_op(Core& c, const std::string& op, const Json& req, const Done& done) {
  // False sends the caller on to main_op. For the three ops handled here, an OpError is thrown
  // before the backend is given done, so a request does not get both an error and a result.
  if (op != "navigate" && op != "close" && op != "page_eval") return false;
  std::string label = need_string(req, "window");
  auto w = c.app().window(label);
  if (!w) throw OpError{"window `" + label + "` does not exist"};
  if (op == "close") {
    c.backend->user_close(label, [done](bool closed) { done(Json{{"closed", closed}}); });
  } else if (op == "navigate") {
    if (auto s = w->navigate(need_string(req, "url")); !s) throw OpError{s.error()};
    // Asked for after navigate, because in the GTK backend a new load ends the waits registered
    // before it; registered first, this wait would be answered by its own load starting.
    c.backend->after_navigation(label, [done] { done(Json(nullptr)); });
  } else {
    // Bounded here, so that a script the page never settles still gets its answer.
    std::chrono::milliseconds limit = 5s;
    if (req.contains("timeout_ms")) {
      const Json& t = req["timeout_ms"];
      // is_number_unsigned turns away negative and fractional numbers, so -1, 0, 1.5 and 600001
      // are refused while 1 and 600000 pass.
      if (!t.is_number_unsigned() || t.get<std::uint64_t>() == 0 || t.get<std::uint64_t>() > 600000)
        throw OpError{"field \"timeout_ms\" must be a whole number of milliseconds from 1 to 600000"};
      limit = std::chrono::milliseconds(t.get<std::uint64_t>());
    }
    c.backend->page_eval(label, need_string(req, "script"), limit, done);
  }
  return true;
}

}  // namespace

// Reads the record without locking, so the caller holds the core's mu, as main_op does. Keyed
// scripts are appended after the plain ones, the order in which the GTK backend installs them.
Json window_json(const WindowRecord& w) {
  Json listeners = Json::object();
  for (const auto& [event, ids] : w.listeners) listeners[event] = ids;
  Json j = window_summary(w);
  j["width"] = w.config.width;
  j["height"] = w.config.height;
  j["resizable"] = w.config.resizable;
  j["maximizable"] = w.config.maximizable;
  j["minimizable"] = w.config.minimizable;
  j["closable"] = w.config.closable;
  j["decorations"] = w.config.decorations;
  j["always_on_top"] = w.config.always_on_top;
  j["navigations"] = w.navigations;
  j["scripts"] = w.scripts;
  j["init_scripts"] = w.init_scripts;
  for (const auto& [key, script] : w.keyed_init_scripts) j["init_scripts"].push_back(script);
  j["listeners"] = listeners;
  return j;
}

vtr::Result<std::unique_ptr<DriverServer>> DriverServer::start(const std::string& path, std::shared_ptr<Core> core) {
  auto fd = listen_unix(path);
  if (!fd) return vtr::err(fd.error());
  std::unique_ptr<DriverServer> d(new DriverServer());
  d->path_ = path;
  d->listen_fd_ = *fd;
  d->core_ = core;
  // On failure d is destroyed, and its stop closes the listening socket and unlinks the path.
  if (::pipe2(d->wake_, O_CLOEXEC) != 0) return vtr::err(std::string("pipe failed"));
  // Started last, when the descriptors are set. The raw pointer stays valid after d is moved to
  // the caller, because the object itself does not move and its destructor joins the thread.
  d->accept_thread_ = std::thread([p = d.get()] { p->accept_loop(); });
  return d;
}

void DriverServer::accept_loop() {
  for (;;) {
    int c = accept_until_woken(listen_fd_, wake_[0]);
    if (c < 0) return;
    if (!peer_is_same_user(c)) {
      ::close(c);
      continue;
    }
    // A thread kept after its connection ended would hold its stack until the program ends.
    for (auto& t : take_ended()) t.join();
    // The socket and its thread are recorded under one lock. serve needs the same lock to sign
    // off, so a connection that ends at once cannot report its thread before the entry exists.
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(c);
      return;
    }
    conns_.push_back(c);
    conn_threads_.emplace_back([this, c] { serve(c); });
  }
}

std::vector<std::thread> DriverServer::take_ended() {
  std::lock_guard lock(mu_);
  std::vector<std::thread> done;
  for (auto id : ended_) {
    auto it = std::find_if(conn_threads_.begin(), conn_threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
    if (it == conn_threads_.end()) continue;
    done.push_back(std::move(*it));
    conn_threads_.erase(it);
  }
  // Cleared under the same lock as the search: once a thread is joined its id may be reused, and a
  // stale id could then match a live connection.
  ended_.clear();
  return done;
}

// One connection's answers. Each request is answered when it is done, by whichever thread
// finishes it, so a slow one (an eval in a page that never settles it) holds up no other; the
// connection's own writer sends them, so no answering thread waits on a slow reader.
struct DriverServer::Connection {
  explicit Connection(int f) : fd(f), writer([this] { write_loop(); }) {}
  ~Connection() { finish(); }

  // A key for the request's answer, which carries `id` back.
  std::uint64_t add(Json id) {
    std::lock_guard lock(mu);
    // Client ids are not used as keys, so two requests that both carry id 7, or none, are still
    // answered separately.
    const std::uint64_t key = next++;
    pending.emplace(key, std::move(id));
    return key;
  }
  void answer_ok(std::uint64_t key, Json result) { answer(key, {{"ok", true}, {"result", std::move(result)}}); }
  void answer_error(std::uint64_t key, std::string message) {
    answer(key, {{"ok", false}, {"error", std::move(message)}});
  }
  bool open() {
    std::lock_guard lock(mu);
    return !failed;
  }
  // Answers every request still waiting with `message`.
  void answer_all(const std::string& message) {
    std::vector<std::uint64_t> keys;
    {
      // The keys are copied out first, because answer_error takes mu again and erases from
      // pending, and a std::mutex cannot be locked twice by one thread.
      std::lock_guard lock(mu);
      for (const auto& [k, id] : pending) keys.push_back(k);
    }
    for (auto k : keys) answer_error(k, message);
  }
  // Sends what is queued, then drops every later answer.
  void finish() {
    {
      std::lock_guard lock(mu);
      // From here answer drops what arrives, while write_loop still empties the queue before it
      // returns. Jobs on the main thread may hold the connection longer than serve does, and their
      // late answers end here.
      closing = true;
      pending.clear();
    }
    cv.notify_all();
    if (writer.joinable()) writer.join();
  }

 private:
  void answer(std::uint64_t key, Json fields) {
    std::lock_guard lock(mu);
    // A key is good for one answer: its entry is erased below, so a second answer to the same
    // request finds nothing and is dropped.
    auto it = pending.find(key);
    if (it == pending.end() || closing || failed) return;
    Json resp = {{"id", std::move(it->second)}};
    pending.erase(it);
    for (auto it2 = fields.begin(); it2 != fields.end(); ++it2) resp[it2.key()] = std::move(it2.value());
    // Compact dumping keeps the answer on one line, since newlines within strings are escaped. The
    // replace handler turns invalid UTF-8 into a replacement character, where the default would
    // throw.
    out.push_back(resp.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    cv.notify_all();
  }

  void write_loop() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [this] { return !out.empty() || closing; });
      // An empty queue here means closing is set, so lines queued before finish are sent first.
      if (out.empty()) return;
      std::string line = std::move(out.front());
      out.pop_front();
      // Unlocked for the write, so that a client slow to read does not block the threads that
      // queue answers.
      lock.unlock();
      const bool sent = static_cast<bool>(write_all(fd, line));
      lock.lock();
      if (!sent) {
        // The loop goes on after a failure and waits for closing; serve sees the flag through open
        // and stops reading.
        failed = true;
        out.clear();
        ::shutdown(fd, SHUT_RDWR);  // the reader ends too
      }
    }
  }

  const int fd;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint64_t, Json> pending;  // answer key -> the request's id
  std::deque<std::string> out;
  std::uint64_t next = 1;
  bool closing = false;
  bool failed = false;
  std::thread writer;  // last: it starts once the rest is in place
};

void DriverServer::serve(int fd) {
  auto conn = std::make_shared<Connection>(fd);
  std::string buffer;
  for (;;) {
    auto line = read_line(fd, buffer, 64u << 20);
    if (!line) break;
    // Bad JSON gives a discarded value instead of an exception; it is not an object, so it is
    // answered below with a null id.
    Json req = Json::parse(*line, nullptr, false);
    // Values nested deeper than the JSON reader takes are answered without being copied: a
    // copy recurses once per level.
    const int limit = vtr::json::ParseOptions{}.max_depth;
    const std::uint64_t key =
        conn->add(req.is_object() && req.contains("id") && !vtr::json::nested_deeper_than(req["id"], limit) ? req["id"]
                                                                                                          : Json(nullptr));
    try {
      if (!req.is_object()) throw OpError{"a request is one JSON object per line"};
      std::string op = need_string(req, "op");
      // "invoke" is let through because its arguments get their own check, whose failure is
      // reported as a rejection of the command and not as a failed request.
      if (op != "invoke" && vtr::json::nested_deeper_than(req, limit))
        throw OpError{"a request nested deeper than " + std::to_string(limit) + " levels"};
      // core_ is weak, so the server does not keep the core alive; the jobs posted below take this
      // strong pointer with them.
      auto core = core_.lock();
      if (!core) throw OpError{"the application is gone"};
      if (op == "asset") {
        std::string url = req.contains("url") ? need_string(req, "url")
                                              : std::string(origin::kCustomOrigin) + need_string(req, "path");
        auto r = core->app().serve(url);
        conn->answer_ok(key, {{"status", r.status}, {"mime", r.mime}, {"body_base64", vtr::codec::base64_encode(r.body)}});
      } else if (op == "invoke") {
        Invocation inv;
        inv.window = need_string(req, "window");
        inv.command = need_string(req, "command");
        if (req.contains("args")) {
          if (auto refused = nesting_rejection(inv.command, req["args"])) throw Refusal{std::move(*refused)};
          inv.args = std::move(req["args"]);
        } else {
          inv.args = Json::object();
        }
        // "args_text": the argument object as exact text, as a page would send it.
        if (req.contains("args_text")) {
          inv.args_text = need_string(req, "args_text");
          inv.args = Json::parse(inv.args_text, nullptr, false);
          if (inv.args.is_discarded()) throw OpError{"\"args_text\" is not JSON"};
          if (auto refused = nesting_rejection(inv.command, inv.args)) throw Refusal{std::move(*refused)};
        }
        std::optional<std::string> url;
        if (req.contains("url")) url = need_string(req, "url");
        bool posted = core->backend->post([core, inv, url, conn, key]() mutable {
          // With "url" the call is made as that page and the window is not looked up here; without
          // it the window's current address is used, so the window must exist.
          if (url) {
            inv.page_url = *url;
          } else {
            std::lock_guard lock(core->mu);
            WindowRecord* w = core->find(inv.window);
            if (!w) {
              conn->answer_error(key, "window `" + inv.window + "` does not exist; give \"url\" to call as it");
              return;
            }
            inv.page_url = w->url;
          }
          core->app().handle_call(inv, [conn, key](CommandResult r) {
            // "value_json" is the answer's exact text, in the key order the page receives it.
            conn->answer_ok(key, r ? Json{{"resolved", true}, {"value", Json(*r)}, {"value_json", r->dump()}}
                                   : Json{{"resolved", false}, {"error", r.error()}});
          });
        });
        // post returned false, so the job will not run and the answer has to come from here.
        if (!posted) throw OpError{"the application is exiting"};
      } else {
        bool posted = core->backend->post([core, op, req, conn, key] {
          // Errors raised in this job have to be caught in it: it runs on the main thread, where
          // serve's own handlers do not reach.
          try {
            auto answered = std::make_shared<std::atomic<bool>>(false);
            Done reply = [conn, key, answered](vtr::Result<Json, std::string> r) {
              if (answered->exchange(true)) return;
              if (r) conn->answer_ok(key, std::move(*r));
              else conn->answer_error(key, r.error());
            };
            if (!async_op(*core, op, req, reply)) reply(main_op(*core, op, req));
          } catch (const OpError& e) {
            conn->answer_error(key, e.message);
          }
        });
        if (!posted) throw OpError{"the application is exiting"};
      }
    } catch (const Refusal& r) {
      // Sent with "ok": true, as the request itself was handled; the refusal appears where a
      // rejected command would, under "resolved": false.
      conn->answer_ok(key, {{"resolved", false}, {"error", r.message}});
    } catch (const OpError& e) {
      conn->answer_error(key, e.message);
    }
    if (!conn->open()) break;
  }
  // Reading ends when the program stops: what is still open is answered as such.
  if (stopping_) conn->answer_all("the application is exiting");
  // The writer is joined before the descriptor is closed, since a closed number can be given to
  // another socket, which would then receive this one's output.
  conn->finish();
  std::lock_guard lock(mu_);
  // Removed and closed under mu_, so stop cannot shut down a number that has been closed and
  // reused.
  conns_.erase(std::remove(conns_.begin(), conns_.end(), fd), conns_.end());
  ::close(fd);
  ended_.push_back(std::this_thread::get_id());
}

void DriverServer::close_listener() {
  std::lock_guard lock(mu_);
  // Second and later calls do nothing. The descriptor itself stays open until stop has joined the
  // accept thread, which may still be using it.
  if (listen_fd_ < 0 || listener_closed_) return;
  listener_closed_ = true;
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::unlink(path_.c_str());
}

void DriverServer::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  close_listener();
  // Joined first, so no connection can be added after the list is taken below.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Reading ends; an answer being written still goes out.
    for (int fd : conns_) ::shutdown(fd, SHUT_RD);
    // Taken out so that the joins run without mu_, which each serve needs in order to finish.
    threads.swap(conn_threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  // The -1 marks let stop run again, as it does when the destructor follows an explicit call.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  for (int& w : wake_)
    if (w >= 0) {
      ::close(w);
      w = -1;
    }
}

DriverServer::~DriverServer() { stop(); }

}  // namespace webview::detail

#else

namespace webview::detail {
// Without test hooks no driver is ever started; these keep the owner's destructor linkable.
DriverServer::~DriverServer() = default;
void DriverServer::close_listener() {}
void DriverServer::stop() {}
}  // namespace webview::detail

#endif  // VELTRANE_TEST_HOOKS
