/*
 * Makes a program the handler of a URL scheme on a Linux desktop. Registration checks the scheme,
 * looks through the applications folders for a launcher that already opens it with the same
 * program, and otherwise writes a hidden entry to the user's folder and runs xdg-mime in the
 * background. The search reads entries written by others, so it has to undo quoting and escapes
 * and to resolve symbolic links.
 */
#include "platform/webview/url_scheme.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>
#include <thread>

#include "common/files/files.hpp"
#include "common/process/process.hpp"
#include "platform/webview/autostart.hpp"

namespace webview {

vtr::Result<std::string> applications_folder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative value is passed over and HOME is used instead.
  if (xdg && *xdg == '/') return std::string(xdg) + "/applications";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.local/share/applications";
  return vtr::err("cannot find the applications folder: neither XDG_DATA_HOME nor HOME is set");
}

vtr::Result<std::string> url_handler_entry(const std::string& app_name, const std::string& program,
                                           const std::string& scheme) {
  auto exec = desktop_exec_value(program);
  if (!exec) return vtr::err(exec.error());
  std::string name;
  // A line break in the name would start a new line of the entry, and so another key.
  for (char c : app_name) name += (c == '\n' || c == '\r') ? ' ' : c;
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name + "\nExec=" + *exec +
         " %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/" + scheme + ";\n";
}

namespace {

namespace fs = std::filesystem;

// The program of an entry's Exec value: its first argument, the entry format's escapes undone.
std::string exec_program(std::string_view value) {
  // Two passes: the first undoes the backslash escapes of the entry format and turns %% into %,
  // the second takes the first argument. The value "/opt/My App/run" %u, quotes included, gives
  // /opt/My App/run; without quotes the program ends at the first space or tab.
  std::string plain;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    else if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') ++i;
    plain += value[i];
  }
  std::string out;
  if (!plain.empty() && plain[0] == '"') {
    for (std::size_t i = 1; i < plain.size() && plain[i] != '"'; ++i) {
      if (plain[i] == '\\' && i + 1 < plain.size()) ++i;
      out += plain[i];
    }
    return out;
  }
  return plain.substr(0, plain.find_first_of(" \t"));
}

// Whether an entry of the applications folders other than our own handler entry opens
// `scheme` links with `program`: an installed launcher, which then stays the handler.
bool launcher_handles(const std::string& program, const std::string& scheme, const std::string& own_entry) {
  std::vector<std::string> folders;
  if (auto user = applications_folder()) folders.push_back(*user);
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  // Empty and relative parts are skipped: /a::/b gives /a/applications and /b/applications. At the
  // end of the list find returns npos, which min cuts to the list's size, so the last part is
  // taken and the loop ends.
  for (std::size_t at = 0; at <= list.size();) {
    std::size_t colon = std::min(list.find(':', at), list.size());
    if (colon > at && list[at] == '/') folders.push_back(list.substr(at, colon - at) + "/applications");
    at = colon + 1;
  }
  std::error_code ec;
  // Both sides are compared with their links resolved, so a launcher that goes through a symbolic
  // link still counts as this program.
  const fs::path self = fs::canonical(program, ec);
  if (ec) return false;
  // The closing semicolon keeps the scheme foo from matching foobar; the value read below gets one
  // added, as its last type may lack it.
  const std::string wanted = "x-scheme-handler/" + scheme + ";";
  for (const auto& folder : folders) {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path entry = it->path();
      if (entry.extension() != ".desktop" || entry.filename() == own_entry || !it->is_regular_file(ec)) continue;
      std::ifstream in(entry);
      std::string line, exec;
      bool in_group = false, handles = false;
      for (int n = 0; n < 500 && std::getline(in, line); ++n) {
        // Keys count in the main group alone, so the Exec of an action group further down does not
        // replace the program.
        if (!line.empty() && line[0] == '[') in_group = line == "[Desktop Entry]";
        else if (in_group && line.rfind("Exec=", 0) == 0) exec = line.substr(5);
        else if (in_group && line.rfind("MimeType=", 0) == 0) handles = (line.substr(9) + ";").find(wanted) != std::string::npos;
      }
      if (!handles || exec.empty()) continue;
      const std::string target = exec_program(exec);
      // A bare command name is passed over, as PATH is not searched here.
      if (target.empty() || target[0] != '/') continue;
      std::error_code bad;
      if (fs::canonical(target, bad) == self && !bad) return true;
    }
  }
  return false;
}

}  // namespace

vtr::Status register_url_scheme(const std::string& app_name, const std::string& program, const std::string& scheme) {
  // The scheme becomes part of a file name and of the entry's text, so a slash, semicolon or line
  // break must not get in. Capitals are refused too.
  for (char c : scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return vtr::err("not a URL scheme: " + scheme);
  const std::string file = scheme + "-url-handler.desktop";
  if (launcher_handles(program, scheme, file)) return {};
  auto text = url_handler_entry(app_name, program, scheme);
  if (!text) return vtr::err(text.error());
  auto folder = applications_folder();
  if (!folder) return vtr::err(folder.error());
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return vtr::err("cannot create " + *folder + ": " + ec.message());
  const std::string path = *folder + "/" + file;
  if (auto written = vtr::files::write_file_replacing(path, *text); !written)
    return vtr::err("cannot write " + path + ": " + written.error());
  // Copied into the detached thread below, which may outlive this call.
  vtr::process::Command cmd(vtr::process::tool_path("xdg-mime", "xdg-mime"),
                            {"default", file, "x-scheme-handler/" + scheme});
  cmd.set_stdin(vtr::process::Stdio::null);
  // Off the caller's thread: start-up does not wait for the desktop's database.
  std::thread([cmd] { (void)vtr::process::run_capture(cmd, std::chrono::seconds(10)); }).detach();
  return {};
}

}  // namespace webview
