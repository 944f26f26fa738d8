// Cursor on macOS: the bundle's launcher, `open`, and System Events scripts run by osascript.
#include <cstdlib>

#include "common/process/process.hpp"
#include "common/text/text.hpp"
#include "platform/macos/cursor.hpp"
#include "platform/macos/macos.hpp"
#include "platform/macos/run_limited.hpp"

namespace vtr::macos {
namespace {

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A recorded folder can carry any name: inside an AppleScript string literal only `\` and `"`
// need escaping.
std::string quoted(const std::string& name) {
  std::string out;
  for (char c : name) {
    // The backslash goes in before the character itself: a name a"b becomes a\"b, and c\d becomes
    // c\\d.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Every title is followed by a linefeed, so the caller can split the text by lines. The exists
// test comes first because addressing a process that isn't there is a script error; without Cursor
// the script ends normally with no titles.
const char* const kWindowNames =
    "\ntell application \"System Events\"\n"
    "  if not (exists process \"Cursor\") then return \"\"\n"
    "  tell process \"Cursor\"\n"
    "    set names to \"\"\n"
    "    repeat with w in windows\n"
    "      set names to names & (name of w as text) & linefeed\n"
    "    end repeat\n"
    "    return names\n"
    "  end tell\n"
    "end tell\n";

// Cursor is made frontmost before the titles are looked at, so it comes forward even when none
// matches. `exit repeat` stops at the first match, and AppleScript's `contains` ignores case by
// default.
std::string raise_script(const std::string& name) {
  return "\ntell application \"System Events\"\n"
         "  if not (exists process \"Cursor\") then return\n"
         "  tell process \"Cursor\"\n"
         "    set frontmost to true\n"
         "    repeat with w in windows\n"
         "      if (name of w as text) contains \"" + quoted(name) + "\" then\n"
         "        perform action \"AXRaise\" of w\n"
         "        exit repeat\n"
         "      end if\n"
         "    end repeat\n"
         "  end tell\n"
         "end tell\n";
}

// A keystroke goes to whatever window has the focus, so it is sent only once `raised` is true. The
// delays give the application and then the window time to come forward; together they take 0.7 of
// the five seconds in kToolLimit, which has to cover the whole script.
std::string submit_script(const std::string& name) {
  return "\ntell application \"System Events\"\n"
         "  if not (exists process \"Cursor\") then return\n"
         "  tell process \"Cursor\"\n"
         "    set frontmost to true\n"
         "    delay 0.4\n"
         "    set raised to false\n"
         "    repeat with w in windows\n"
         "      if (name of w as text) contains \"" + quoted(name) + "\" then\n"
         "        perform action \"AXRaise\" of w\n"
         "        set raised to true\n"
         "        exit repeat\n"
         "      end if\n"
         "    end repeat\n"
         "    if raised then\n"
         "      delay 0.3\n"
         "      keystroke return using command down\n"
         "    end if\n"
         "  end tell\n"
         "end tell\n";
}

}  // namespace

std::optional<fs::path> cursor_app_path() {
  const char* home = std::getenv("HOME");
  // With HOME unset the second candidate just repeats the first, since a path must not be built
  // from a null pointer.
  for (const fs::path& p : {fs::path("/Applications/Cursor.app"),
                            home ? fs::path(home) / "Applications/Cursor.app" : fs::path("/Applications/Cursor.app")})
    if (is_dir(p)) return p;
  return std::nullopt;
}

// The search path is ignored on macOS: the launcher is taken only from the bundle that
// cursor_app_path finds.
std::optional<fs::path> cursor_launcher(const std::optional<std::string>&) {
  auto app = cursor_app_path();
  if (!app) return std::nullopt;
  fs::path launcher = *app / "Contents/Resources/app/bin/cursor";
  std::error_code ec;
  // is_regular_file follows symbolic links, so a link to the launcher is accepted and a dangling
  // one is not.
  if (!fs::is_regular_file(launcher, ec)) return std::nullopt;
  return launcher;
}

vtr::Result<bool> open_cursor_app(const fs::path& app, const fs::path& folder) {
  auto first = run_limited(
      process::Command("/usr/bin/open", {"-na", app.string(), "--args", "--new-window", folder.string()}), kLaunchLimit);
  // The second way is tried only when `open` ran and exited badly. If it could not start or hung,
  // the same tool is not called again.
  if (!first) return vtr::err(first.error());
  if (first->status.success()) return true;
  // Here Cursor is named rather than given by path, so the system picks the application and `app`
  // plays no part.
  auto second = run_limited(process::Command("/usr/bin/open", {"-a", "Cursor", folder.string()}), kLaunchLimit);
  if (!second) return vtr::err(second.error());
  return second->status.success();
}

vtr::Result<std::string> cursor_window_names() {
  auto got = run_limited(process::Command("/usr/bin/osascript", {"-e", kWindowNames}), kToolLimit);
  if (!got) return vtr::err(got.error());
  // A failed script must not pass for an empty list of windows, so a bad exit becomes an error.
  if (!got->status.success()) return vtr::err("osascript: " + process::describe(got->status));
  return text::lossy_utf8(got->out);
}

bool raise_cursor_window(const std::string& name) {
  auto got = run_limited(process::Command("/usr/bin/osascript", {"-e", raise_script(name)}), kToolLimit);
  return got && got->status.success();
}

// An ok Status says that osascript finished in time, not that a window matched or that the key was
// pressed; the exit status isn't looked at.
vtr::Status submit_in_front_cursor_window(const std::string& name) {
  auto got = run_limited(process::Command("/usr/bin/osascript", {"-e", submit_script(name)}), kToolLimit);
  if (!got) return vtr::err(got.error());
  return {};
}

// Uses the thirty seconds of kLaunchLimit, as a handler may have to start up first.
vtr::Result<int> open_url(const std::string& url) {
  auto got = run_limited(process::Command("/usr/bin/open", {url}), kLaunchLimit);
  if (!got) return vtr::err(got.error());
  return got->status.code_or_negative_signal();
}

}  // namespace vtr::macos
