#pragma once
// The macOS facilities the workstation code relies on, each as one operation. On macOS they
// run the system's own tools; elsewhere each has a counterpart of the same meaning (see the
// notes below). Every child process started here is bounded (kToolLimit) and then killed, as
// the callers often hold the main thread.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result/result.hpp"

namespace vtr::macos {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds kToolLimit{5};

// A fixed absolute place of the system ("/Applications", "/usr/local/bin"). Test builds put
// every such place under the folder named by VELTRANE_TEST_FS_ROOT, so that a test machine's
// own programs cannot answer for fakes.
fs::path place(std::string_view absolute);

// The user's home folder from HOME; "/" when it is unset or empty.
fs::path home_or_root();

// Whether this process may drive other applications' windows. macOS: the accessibility trust
// (no prompt). Linux: an X display opens from DISPLAY and offers the XTEST extension; no
// display, or Wayland alone, is not trusted.
bool process_trusted();

// Whether Apple Events to `app` are not refused. macOS: osascript "tell application ... to get
// name"; an application that merely is not running counts as allowed. Linux: `wmctrl -l`
// exits 0 (a window manager lets us list and raise windows); a tool that cannot start refuses.
bool automation_allowed(const std::string& app);

// The consent prompt for controlling System Events; its outcome is not reported. Linux: none.
void prompt_system_events();

// Opens a System Settings address. macOS: /usr/bin/open with the address, true when it exits 0.
// Linux: there are no such panes; nothing runs and the answer is false.
bool open_settings_url(const std::string& url);

// The application named `name`. macOS: name.app in /Applications, then in ~/Applications, then
// a Spotlight query bounded to 400 ms. Linux: a desktop entry whose Name is `name`, in
// "applications" under each of $XDG_DATA_DIRS, then under $XDG_DATA_HOME; the entry's file is
// the answer.
std::optional<fs::path> find_app(const std::string& name);

// Opens an application given as what find_app answered, or by name. macOS: /usr/bin/open -a.
// Linux: `gio launch` of the desktop entry (found by name when a name is given); without an
// entry nothing runs and the answer is an error. Otherwise the answer is the exit status.
vtr::Result<int> open_app(const std::string& app_or_name);

// The places where the Docker Desktop application may be, in search order. macOS:
// /Applications/Docker.app, then Applications/Docker.app under the home folder. Linux: the
// folder /opt/docker-desktop.
std::vector<fs::path> docker_app_candidates();

}  // namespace vtr::macos
