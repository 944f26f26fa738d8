// Cursor on Linux: its launcher or desktop entry, and its windows through wmctrl and xdotool.
#include <thread>
#include <vector>

#include "common/process/process.hpp"
#include "common/text/text.hpp"
#include "platform/macos/cursor.hpp"
#include "platform/macos/macos.hpp"
#include "platform/macos/run_limited.hpp"

namespace vtr::macos {
namespace {

// The id stays the text that wmctrl printed, as raise_window hands it straight back to wmctrl.
struct CursorWindow {
  std::string id, title;
};

// Takes the next word off the front of the caller's view, which is moved on past it: "  0x1 0
// host" gives "0x1" and leaves " 0 host". At the end of the line the word is empty. The result
// points into the caller's buffer and must not outlive it.
std::string_view next_word(std::string_view& line) {
  line = text::trim_ascii_start(line);
  std::size_t end = 0;
  while (end < line.size() && !text::is_ascii_space(line[end])) ++end;
  std::string_view word = line.substr(0, end);
  line.remove_prefix(end);
  return word;
}

// "cursor.Cursor": either half names the application.
bool names_cursor(std::string_view wm_class) {
  // Splits at the last dot and compares whole halves: "cursor.Cursor" matches on both sides,
  // "my-cursor.App" on neither.
  std::size_t dot = wm_class.rfind('.');
  if (dot == std::string_view::npos) return text::equals_ignore_ascii_case(wm_class, "cursor");
  return text::equals_ignore_ascii_case(wm_class.substr(0, dot), "cursor") ||
         text::equals_ignore_ascii_case(wm_class.substr(dot + 1), "cursor");
}

// Lines of `wmctrl -lx`: id, desktop, class, client machine, title.
vtr::Result<std::vector<CursorWindow>> cursor_windows() {
  auto got = run_limited(process::tool_command("wmctrl", "/usr/bin/wmctrl", {"-lx"}), kToolLimit);
  if (!got) return vtr::err(got.error());
  if (!got->status.success()) return vtr::err("wmctrl: " + process::describe(got->status));
  std::vector<CursorWindow> out;
  // Owns the bytes that the views in the loop point into; what is kept is copied into strings
  // before it goes.
  std::string all = text::lossy_utf8(got->out);
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t nl = all.find('\n', pos);
    // The last line may lack its newline; it then runs to the end of the text and pos is set to
    // the end to stop the loop.
    std::string_view line(all.data() + pos, (nl == std::string::npos ? all.size() : nl) - pos);
    pos = nl == std::string::npos ? all.size() : nl + 1;
    std::string_view id = next_word(line);
    (void)next_word(line);
    std::string_view wm_class = next_word(line);
    (void)next_word(line);
    if (id.empty() || !names_cursor(wm_class)) continue;
    // The title is what remains after four words, so its own blanks survive: "0x1 0 cursor.Cursor
    // host a.py - demo" gives "a.py - demo".
    out.push_back({std::string(id), std::string(text::trim_ascii(line))});
  }
  return out;
}

// Whether Cursor's first window whose title holds `name` was raised; an error when wmctrl could
// not run.
vtr::Result<bool> raise_window(const std::string& name) {
  auto windows = cursor_windows();
  if (!windows) return vtr::err(windows.error());
  // Both sides are lowered, so case doesn't matter for ASCII letters. An empty name is found in
  // every title and so picks the first Cursor window.
  const std::string wanted = text::ascii_lower(name);
  for (const auto& w : *windows) {
    if (text::ascii_lower(w.title).find(wanted) == std::string::npos) continue;
    // `-i` makes wmctrl read the argument as a window id instead of a title, so the name never
    // reaches the command line.
    auto got = run_limited(process::tool_command("wmctrl", "/usr/bin/wmctrl", {"-i", "-a", w.id}), kToolLimit);
    if (!got) return vtr::err(got.error());
    // The first match decides: when raising it fails, later windows are not tried.
    return got->status.success();
  }
  return false;
}

}  // namespace

std::optional<fs::path> cursor_app_path() { return find_app("Cursor"); }

std::optional<fs::path> cursor_launcher(const std::optional<std::string>& search_path) {
  auto found = search_path ? process::which_in_path("cursor", *search_path) : process::which_in_path("cursor");
  if (!found) return std::nullopt;
  return fs::path(*found);
}

vtr::Result<bool> open_cursor_app(const fs::path& app, const fs::path& folder) {
  auto got = run_limited(process::tool_command("gio", "/usr/bin/gio", {"launch", app.string(), folder.string()}), kLaunchLimit);
  if (!got) return vtr::err(got.error());
  return got->status.success();
}

vtr::Result<std::string> cursor_window_names() {
  auto windows = cursor_windows();
  if (!windows) return vtr::err(windows.error());
  std::string names;
  // Each title ends in a newline, the same form that the macOS script builds.
  for (const auto& w : *windows) names += w.title + "\n";
  return names;
}

// A wmctrl that could not run and a window that wasn't found both come out as false.
bool raise_cursor_window(const std::string& name) { return raise_window(name).value_or(false); }

vtr::Status submit_in_front_cursor_window(const std::string& name) {
  // The windows are listed after this pause, so one that appears or gets its title within the 400
  // ms is still found.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto raised = raise_window(name);
  if (!raised) return vtr::err(raised.error());
  // xdotool types into the focused window, which may belong to another program when nothing was
  // raised, so no key is sent.
  if (!*raised) return {};
  // Window managers act on a raise request in their own time; the key has to wait until the focus
  // has moved.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // `--clearmodifiers` lifts modifier keys the user is holding, which would otherwise turn the
  // press into a different shortcut.
  auto got = run_limited(process::tool_command("xdotool", "/usr/bin/xdotool", {"key", "--clearmodifiers", "ctrl+Return"}),
                         kToolLimit);
  if (!got) return vtr::err(got.error());
  if (!got->status.success()) return vtr::err("xdotool: " + process::describe(got->status));
  return {};
}

vtr::Result<int> open_url(const std::string& url) {
  auto got = run_limited(process::tool_command("xdg-open", "/usr/bin/xdg-open", {url}), kLaunchLimit);
  if (!got) return vtr::err(got.error());
  return got->status.code_or_negative_signal();
}

}  // namespace vtr::macos
