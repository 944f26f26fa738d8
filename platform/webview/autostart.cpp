/*
 * Turns launch at login on and off by writing or removing one desktop entry file. The file's
 * presence is the whole state: nothing is cached, so each call looks at the disk again. The
 * entry's text is built and checked before the folder is created, so a program path that is
 * refused leaves the disk untouched. Failures come back as error results with the path in the
 * message.
 */
#include "platform/webview/autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/files/files.hpp"
#include "common/process/process.hpp"

namespace webview {
namespace {

// Desktop-entry Exec quoting: reserved characters need double quotes, inside which ", `, $ and
// \ are escaped; "%" would start a field code. The string-value escape of "\" comes on top.
vtr::Result<std::string> exec_value_of(const std::string& program) {
  static const std::string reserved = " \t\"'\\><~|&;$*?#()`";
  std::string arg;
  for (char c : program) {
    if (c == '\n' || c == '\r') return vtr::err("the program path holds a line break");
    // Doubling comes first and needs no quotes, as "%" is not among the reserved characters.
    if (c == '%') arg += "%%";
    else arg += c;
  }
  if (arg.find_first_of(reserved) != std::string::npos) {
    std::string quoted = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    arg = quoted + "\"";
  }
  // The second escape layer runs over the quoted text. A "$" became \$ above and ends as \\$; a
  // backslash in the path was doubled above and ends as four.
  std::string out;
  for (char c : arg) {
    if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

// Works byte by byte: "My App" gives "My_App", and a two-byte UTF-8 letter gives two underscores.
// Slashes are replaced as well, so the name cannot lead into another folder.
std::string file_stem(const std::string& name) {
  std::string out;
  for (char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '-' || c == '_';
    out += keep ? c : '_';
  }
  return out.empty() ? "app" : out;
}

}  // namespace

vtr::Result<std::string> desktop_exec_value(const std::string& program) { return exec_value_of(program); }

Autostart::Autostart(std::string app_name, std::string program, std::string folder)
    : app_name_(std::move(app_name)), program_(std::move(program)), folder_(std::move(folder)) {}

vtr::Result<std::string> Autostart::default_folder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is passed over as if unset, and HOME decides.
  if (xdg && *xdg == '/') return std::string(xdg) + "/autostart";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.config/autostart";
  return vtr::err("cannot find the autostart folder: neither XDG_CONFIG_HOME nor HOME is set");
}

std::string Autostart::file_path() const { return folder_ + "/" + file_stem(app_name_) + ".desktop"; }

vtr::Result<std::string> Autostart::desktop_entry(const std::string& app_name, const std::string& program) {
  auto exec = exec_value_of(program);
  if (!exec) return vtr::err(exec.error());
  std::string name;
  // A line break would end the Name value and let the rest be read as further keys.
  for (char c : app_name) name += (c == '\n' || c == '\r') ? ' ' : c;
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name + "\nExec=" + *exec +
         "\nTerminal=false\nStartupNotify=false\nX-GNOME-Autostart-enabled=true\n";
}

vtr::Status Autostart::enable() const {
  auto text = desktop_entry(app_name_, program_);
  if (!text) return vtr::err(text.error());
  std::error_code ec;
  // A folder that already exists is no error here.
  std::filesystem::create_directories(folder_, ec);
  if (ec) return vtr::err("cannot create " + folder_ + ": " + ec.message());
  std::string path = file_path();
  if (auto written = vtr::files::write_file_replacing(path, *text); !written)
    return vtr::err("cannot write " + path + ": " + written.error());
  return {};
}

vtr::Status Autostart::disable() const {
  std::string path = file_path();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return vtr::err("cannot remove " + path + ": " + vtr::process::os_error_text(errno));
  return {};
}

vtr::Result<bool> Autostart::is_enabled() const {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file counts as enabled and a dangling one
  // as not. A directory of that name gives false.
  if (::stat(file_path().c_str(), &st) == 0) return S_ISREG(st.st_mode);
  // ENOTDIR means that some part of the folder path is a plain file, so no entry can exist there.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return vtr::err("cannot read " + file_path() + ": " + vtr::process::os_error_text(errno));
}

}  // namespace webview
