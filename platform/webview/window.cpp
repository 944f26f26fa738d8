// Window: what a handle reads and changes of its window, by label.
#include <thread>

#include "platform/webview/core.hpp"

namespace webview {

using detail::WindowRecord;

// The answer holds for the moment of the call: once the lock is released the window may go, so
// later calls must still handle a missing one.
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
// Finds the record and runs f on it under the core's lock, returning a plain bool, so no reference
// to the record leaves the lock. A missing window is an error, not false.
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

// The address is resolved before the record is touched, so one that cannot be resolved changes
// nothing. The record is updated first and the backend is told afterwards, and only if the change
// succeeded; both get the resolved address, not the text passed in.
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
  // A script that could not be recorded is not run either.
  if (s) core_->backend->evaluate(label_, script);
  return s;
}

vtr::Status Window::show() {
  return core_->change(label_, [](WindowRecord& w) { w.visible = true; });
}

// The focus changes are collected while the record is changed and fired after change has returned,
// so the event code does not run inside the callback. If the callback never ran, the list is
// empty.
vtr::Status Window::hide() {
  std::vector<std::pair<std::string, bool>> changes;
  auto s = core_->change(label_, [&](WindowRecord& w) {
    w.visible = false;
    changes = core_->set_focus(w.config.label, false);
  });
  core_->fire_focus_events(std::move(changes));
  return s;
}

// The list can name other windows as well as this one, which is why it holds label and flag pairs.
vtr::Status Window::focus() {
  std::vector<std::pair<std::string, bool>> changes;
  auto s = core_->change(label_, [&](WindowRecord& w) { changes = core_->set_focus(w.config.label, true); });
  core_->fire_focus_events(std::move(changes));
  return s;
}

// A minimized window gives up the focus, as a hidden one does, but its visible flag stays as it
// was.
vtr::Status Window::minimize() {
  std::vector<std::pair<std::string, bool>> changes;
  auto s = core_->change(label_, [&](WindowRecord& w) {
    w.minimized = true;
    changes = core_->set_focus(w.config.label, false);
  });
  core_->fire_focus_events(std::move(changes));
  return s;
}

// Does not give back the focus that minimize took; that needs a call to focus.
vtr::Status Window::unminimize() {
  return core_->change(label_, [](WindowRecord& w) { w.minimized = false; });
}

vtr::Status Window::set_title(const std::string& title) {
  return core_->change(label_, [&](WindowRecord& w) { w.title = title; });
}

// A known key has its script replaced in place and a new key goes to the end, so the list keeps
// the order in which keys were first set and holds a key once.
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

// The request runs at once on the main thread of a running core and is posted otherwise. The
// posted task has its own copies of the core pointer and the label, as this handle may be gone by
// then. Success means that the window existed at the call, not that it has closed.
vtr::Status Window::close() {
  if (!exists()) return vtr::err(detail::missing_window(label_));
  auto core = core_;
  std::string label = label_;
  if (core->running && std::this_thread::get_id() == core->main_thread) core->request_close(label);
  else core->post([core, label] { core->request_close(label); });
  return {};
}

// Follows the same thread rule as close, but goes straight to destroy_window rather than asking
// for a close.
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

}  // namespace webview
