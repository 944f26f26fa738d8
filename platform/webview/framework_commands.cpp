// The framework's own page commands, and the answer and argument helpers every command shares.
#include <algorithm>
#include <atomic>

#include "common/json/json.hpp"
#include "common/url/url.hpp"
#include "platform/webview/core.hpp"

namespace webview {
namespace detail {

namespace {
// Returns the argument or the full rejection text for the page. Arguments that are not an object
// count as lacking the key, so operator[] below is reached with a key that exists.
vtr::Result<std::string, std::string> string_arg(const Invocation& inv, const std::string& key) {
  if (!inv.args.is_object() || !inv.args.contains(key))
    return vtr::err(invalid_args(inv.command, key, missing_key_reason(inv.command, key)));
  const Json& v = inv.args[key];
  if (!v.is_string()) return vtr::err(invalid_args(inv.command, key, "expected a string"));
  return v.get<std::string>();
}

// Built like string_arg. A number written with a fraction part is refused even when whole: 3
// passes, 3.0 does not.
vtr::Result<std::int64_t, std::string> int_arg(const Invocation& inv, const std::string& key) {
  if (!inv.args.is_object() || !inv.args.contains(key))
    return vtr::err(invalid_args(inv.command, key, missing_key_reason(inv.command, key)));
  const Json& v = inv.args[key];
  if (!v.is_number_integer()) return vtr::err(invalid_args(inv.command, key, "expected an integer"));
  return v.get<std::int64_t>();
}

// A success without a value is answered as JSON null.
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

// Compares the command name with one branch after another; failures come back as rejection texts,
// and a name that no branch knows gets the not-found rejection at the end.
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
    // Taken after both arguments are read and held from the lookup to the last change, as rec
    // points into the records that mu guards.
    std::lock_guard lock(mu);
    WindowRecord* rec = find(inv.window);
    if (!rec) return vtr::err(missing_window(inv.window));
    if (c == "event.listen") {
      rec->listeners[*event].insert(*handler);
    } else if (auto it = rec->listeners.find(*event); it != rec->listeners.end()) {
      it->second.erase(*handler);
      // An event without handlers is removed, because the GTK backend's deliver_event tests just
      // whether the name is present and would otherwise go on sending to this window.
      if (it->second.empty()) rec->listeners.erase(it);
    }
    // The handler id is returned also when unlisten found nothing to remove.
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
    // The body is optional: one that is missing or not a string becomes empty text, where a bad
    // title is a rejection.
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
    // Stays 0 when "code" is missing or not an integer.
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
    // Text that does not parse as a URL is refused with the same message as a scheme off the list.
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
  // Copies of a Reply share this state through st_, so the flag covers them together.
  std::atomic<bool> done{false};
};

Reply::Reply(std::function<void(CommandResult)> send) : st_(std::make_shared<State>()) { st_->send = std::move(send); }
void Reply::resolve(Json value) const { send(CommandResult(std::move(value))); }
void Reply::reject(std::string message) const { send(vtr::err(std::move(message))); }
void Reply::send(CommandResult result) const {
  // exchange lets one caller through even when two threads answer at once; a resolve or reject
  // after that is ignored.
  if (st_->done.exchange(true)) return;
  st_->send(std::move(result));
}

// For command "event.emit", key "event" and reason "expected a string" the text is: invalid args
// `event` for command `event.emit`: expected a string.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::optional<std::string> nesting_rejection(std::string_view command, const Json& args) {
  const int limit = vtr::json::ParseOptions{}.max_depth;
  if (!vtr::json::nested_deeper_than(args, limit)) return std::nullopt;
  // Names the first top-level key whose value is too deep, or "args" when the arguments are not an
  // object. A value gets one level less than the limit because the object around it uses one: with
  // a limit of 4, a value under "a" may nest 3 deep.
  std::string key = "args";
  if (args.is_object())
    for (const auto& [k, v] : args.items())
      if (vtr::json::nested_deeper_than(v, limit - 1)) {
        key = k;
        break;
      }
  return invalid_args(command, key, "nesting deeper than " + std::to_string(limit) + " levels");
}

// The reason part for invalid_args: "event.emit" and "event" give "command event.emit missing
// required key event".
std::string missing_key_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

}  // namespace webview
