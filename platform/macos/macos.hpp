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
// As open_app, with `path` handed to the application to open. macOS: /usr/bin/open -a app path.
// Linux: `gio launch` of the entry with the path.
vtr::Result<int> open_app_on(const std::string& app_or_name, const std::string& path);

// The places where the Docker Desktop application may be, in search order. macOS:
// /Applications/Docker.app, then Applications/Docker.app under the home folder. Linux: the
// folder /opt/docker-desktop.
std::vector<fs::path> docker_app_candidates();

// Where install_docker puts Docker Desktop. macOS: /Applications/Docker.app. Linux:
// /opt/docker-desktop, where the vendor's package installs it.
fs::path docker_install_target();

// The file name of the downloaded installer in the data folder's "installers". macOS: the
// disk image Docker.dmg. Linux: the vendor's Debian package, docker-desktop.deb.
std::string docker_installer_name();

// Starts the Docker Desktop application found at `app`; the answer is the exit status of the
// starter. macOS: /usr/bin/open -a <app>. Linux: systemctl --user start --no-block
// docker-desktop (the vendor's user unit). An error when the starter cannot run.
vtr::Result<int> start_docker_app(const fs::path& app);

enum class InstallerCheck { ok, unreadable, no_app };
// Whether the downloaded installer holds the application. macOS: the image attaches on a
// private mount folder and holds Docker.app. Linux: the file reads as an ar archive
// (unreadable otherwise) whose first member is debian-binary (no_app otherwise).
InstallerCheck check_docker_installer(const fs::path& installer);

// Puts the application from the checked installer into docker_install_target(), waiting as
// long as it takes (the system may ask for a password). macOS: copies Docker.app out of the
// attached image. Linux: pkexec /usr/bin/apt-get install -y <package>, polkit asking for the
// password. The answer is the installer's exit status; an error when it cannot run.
vtr::Result<int> install_docker_app(const fs::path& installer);

}  // namespace vtr::macos
