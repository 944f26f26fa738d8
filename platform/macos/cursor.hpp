#pragma once
// Opening Cursor on a folder and driving its windows. macOS: the bundle's launcher, `open` and
// System Events scripts. Linux: the `cursor` program, the Cursor desktop entry through `gio
// launch`, `xdg-open`, and `wmctrl`/`xdotool` on the X display. Only Cursor's own windows
// count; the window name is searched in their titles and never becomes part of a script.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result/result.hpp"

namespace vtr::macos {

namespace fs = std::filesystem;

// How long a launcher or opener may run before it counts as hung (it is killed then).
inline constexpr std::chrono::seconds kLaunchLimit{30};

// Where the Cursor application is. macOS: /Applications/Cursor.app, then Applications/Cursor.app
// in the home folder. Linux: the Cursor desktop entry, found as find_app finds it.
std::optional<fs::path> cursor_app_path();

// Cursor's command-line launcher. macOS: Contents/Resources/app/bin/cursor inside the bundle,
// when it is a regular file. Linux: `cursor` on `search_path` (this process's PATH when none).
std::optional<fs::path> cursor_launcher(const std::optional<std::string>& search_path);

// The exit status of `launcher --new-window <folder>`; an error when it cannot start or hangs.
vtr::Result<int> run_cursor_launcher(const fs::path& launcher, const fs::path& folder);

// Opens the application on the folder in a new window: true when that worked, false when every
// way exited badly; an error when an opener cannot start. macOS: `open -na <app> --args
// --new-window <folder>`, then `open -a Cursor <folder>`. Linux: `gio launch <entry> <folder>`.
vtr::Result<bool> open_cursor_app(const fs::path& app, const fs::path& folder);

// The titles of Cursor's windows, one per line; an error when they cannot be asked for.
vtr::Result<std::string> cursor_window_names();

// Brings forward Cursor's first window whose title contains `name`; true when one was raised.
bool raise_cursor_window(const std::string& name);

// Raises that window and presses the send key (Command-Return, Ctrl+Return on Linux) in it,
// only when it was raised; an error when a tool for that cannot start (Linux: or the key press
// fails), so that a prompt left unsent is told.
vtr::Status submit_in_front_cursor_window(const std::string& name);

// Hands a URL to the system's handler for its scheme and waits; the opener's exit status.
vtr::Result<int> open_url(const std::string& url);

}  // namespace vtr::macos
