// The Linux counterparts: X11 for the trust question, wmctrl for window control, desktop
// entries for applications, gio for launching them.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "common/process/process.hpp"
#include "common/text/text.hpp"
#include "platform/macos/macos.hpp"

// Last: Xlib defines macros (Status, None, Bool) that would clash with the headers above.
#include <X11/Xlib.h>

namespace vtr::macos {
namespace {

// Exit code of a tool run with no input or output kept; an error when it cannot start or
// outlives kToolLimit (it is killed then).
vtr::Result<int> run_bounded(process::Command cmd) {
  cmd.set_stdin(process::Stdio::null).set_stdout(process::Stdio::null).set_stderr(process::Stdio::null);
  auto child = process::spawn(cmd);
  if (!child) return vtr::err(child.error());
  auto status = child->wait_for(process::Clock::now() + kToolLimit);
  // The outer test covers a wait that failed, the inner one a child still running at the deadline.
  // Both kill it and then wait, since a killed child stays a zombie until it is reaped.
  if (!status || !*status) {
    (void)child->kill();
    (void)child->wait();
    return vtr::err(cmd.program() + " did not finish in time");
  }
  return (*status)->code_or_negative_signal();
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The Name key of the [Desktop Entry] group.
std::optional<std::string> entry_name(const fs::path& file) {
  // A file that can't be opened yields no lines and so ends as nullopt.
  std::ifstream in(file, std::ios::binary);
  bool in_group = false;
  for (std::string line; std::getline(in, line);) {
    std::string_view l = text::trim_ascii(line);
    if (l.starts_with('[')) {
      // Each group header decides anew, so a Name inside another group, such as a desktop action,
      // is passed over.
      in_group = l == "[Desktop Entry]";
      continue;
    }
    if (!in_group || l.starts_with('#')) continue;
    auto eq = l.find('=');
    // The key must be exactly Name, which leaves out translations like "Name[de]". In "Name =
    // Cursor" the sign is at 5, the key trims to "Name" and the value to "Cursor".
    if (eq == std::string_view::npos || text::trim_ascii(l.substr(0, eq)) != "Name") continue;
    return std::string(text::trim_ascii(l.substr(eq + 1)));
  }
  return std::nullopt;
}

std::vector<fs::path> split_dirs(std::string_view list) {
  std::vector<fs::path> out;
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t colon = list.find(':', pos);
    std::string_view piece = list.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    // Empty and relative pieces are dropped, as a relative one would depend on the current folder:
    // "/usr/share::data:/opt" gives /usr/share and /opt.
    if (!piece.empty() && piece.front() == '/') out.emplace_back(piece);
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  return out;
}

// Where desktop entries live: the system folders first, as /Applications comes before the
// home folder's Applications.
std::vector<fs::path> entry_folders() {
  std::vector<fs::path> bases;
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  // A set XDG_DATA_DIRS replaces the two default folders rather than adding to them.
  if (dirs && *dirs)
    bases = split_dirs(dirs);
  else
    bases = {place("/usr/local/share"), place("/usr/share")};
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is treated as if it were unset.
  if (data_home && *data_home == '/')
    bases.emplace_back(data_home);
  else
    bases.push_back(home_or_root() / ".local" / "share");
  for (auto& b : bases) b /= "applications";
  return bases;
}

std::optional<fs::path> entry_in(const fs::path& folder, const std::string& name) {
  std::vector<fs::path> files;
  std::error_code ec;
  // A missing folder sets ec and gives no files. An error midway ends the walk, but the files
  // found up to then are still searched.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".desktop" && is_file(it->path())) files.push_back(it->path());
  // Directory order is unspecified; sorting makes the same file win each time two entries share a
  // Name.
  std::sort(files.begin(), files.end());
  for (const auto& f : files)
    if (entry_name(f) == name) return f;
  return std::nullopt;
}

}  // namespace

bool process_trusted() {
  const char* display = std::getenv("DISPLAY");
  // XOpenDisplay(nullptr) takes its display from DISPLAY, so an unset or empty variable is
  // answered without trying to connect.
  if (!display || !*display) return false;
  Display* dpy = ::XOpenDisplay(nullptr);
  if (!dpy) return false;
  int opcode = 0, event = 0, error = 0;
  // The extension has to be asked for while the connection is open; only the boolean is used after
  // it closes.
  bool has_xtest = ::XQueryExtension(dpy, "XTEST", &opcode, &event, &error) != 0;
  ::XCloseDisplay(dpy);
  return has_xtest;
}

// The application's name plays no part: the window manager is asked once for all windows.
bool automation_allowed(const std::string&) {
  auto code = run_bounded(process::tool_command("wmctrl", "/usr/bin/wmctrl", {"-l"}));
  return code && *code == 0;
}

void prompt_system_events() {}

bool open_settings_url(const std::string&) { return false; }

std::optional<fs::path> find_app(const std::string& name) {
  // Folder order outranks file order: a match in a system folder hides one in the user's own.
  for (const auto& folder : entry_folders())
    if (auto found = entry_in(folder, name)) return found;
  return std::nullopt;
}

namespace {

vtr::Result<int> launch_entry(const std::string& app_or_name, const std::vector<std::string>& paths) {
  std::optional<fs::path> entry;
  // A slash marks a path such as find_app returns; anything else is looked up as a Name. A path
  // that isn't a regular file leaves entry empty and ends in the error below.
  if (app_or_name.find('/') != std::string::npos) {
    if (is_file(app_or_name)) entry = fs::path(app_or_name);
  } else {
    entry = find_app(app_or_name);
  }
  if (!entry) return vtr::err("no desktop entry to launch for " + app_or_name);
  auto cmd = process::tool_command("gio", "/usr/bin/gio", {"launch", entry->string()});
  // The paths follow the entry as files for it to open; open_app passes none.
  cmd.args(paths);
  return run_bounded(std::move(cmd));
}

}  // namespace

vtr::Result<int> open_app(const std::string& app_or_name) { return launch_entry(app_or_name, {}); }

vtr::Result<int> open_app_on(const std::string& app_or_name, const std::string& path) {
  return launch_entry(app_or_name, {path});
}

std::vector<fs::path> docker_app_candidates() { return {place("/opt/docker-desktop")}; }

fs::path docker_install_target() { return place("/opt/docker-desktop"); }

std::string docker_installer_name() { return "docker-desktop.deb"; }

// The path is ignored because systemd knows the unit by name. With `--no-block` an exit of 0 means
// that the start was queued, not that Docker Desktop is up.
vtr::Result<int> start_docker_app(const fs::path&) {
  return run_bounded(
      process::tool_command("systemctl", "/usr/bin/systemctl", {"--user", "start", "--no-block", "docker-desktop"}));
}

InstallerCheck check_docker_installer(const fs::path& installer) {
  struct archive* a = ::archive_read_new();
  if (!a) return InstallerCheck::unreadable;
  ::archive_read_support_format_ar(a);
  // Stays the answer if the file can't be opened, isn't an ar archive or has no first member to
  // read.
  InstallerCheck answer = InstallerCheck::unreadable;
  if (::archive_read_open_filename(a, installer.c_str(), 65536) == ARCHIVE_OK) {
    struct archive_entry* entry = nullptr;
    if (::archive_read_next_header(a, &entry) == ARCHIVE_OK) {
      // The name belongs to the entry, which the archive owns, so it must be compared before
      // archive_read_free.
      const char* name = ::archive_entry_pathname(entry);
      answer = name && std::string_view(name) == "debian-binary" ? InstallerCheck::ok : InstallerCheck::no_app;
    }
  }
  ::archive_read_free(a);
  return answer;
}

vtr::Result<int> install_docker_app(const fs::path& installer) {
  // apt-get runs as root under pkexec; it is named by its fixed place so that no search path
  // of ours decides what runs with those rights.
  auto cmd = process::tool_command("pkexec", "/usr/bin/pkexec", {"/usr/bin/apt-get", "install", "-y", installer.string()});
  cmd.set_stdin(process::Stdio::null);
  // Not sent through run_bounded: the password dialog and the installation can easily outlast
  // kToolLimit, and killing them midway could leave a half-installed package.
  auto done = process::run_capture(cmd);
  if (!done) return vtr::err(done.error());
  // A refused password is an exit status of pkexec, so it arrives as a nonzero value and not as an
  // error.
  return done->status.code_or_negative_signal();
}

}  // namespace vtr::macos
