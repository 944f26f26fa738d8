#include "platform/webview/url_scheme.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/files/files.hpp"
#include "common/process/process.hpp"
#include "platform/webview/autostart.hpp"

namespace webview {

vtr::Result<std::string> applications_folder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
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
  for (char c : app_name) name += (c == '\n' || c == '\r') ? ' ' : c;
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name + "\nExec=" + *exec +
         " %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/" + scheme + ";\n";
}

vtr::Status register_url_scheme(const std::string& app_name, const std::string& program, const std::string& scheme) {
  for (char c : scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return vtr::err("not a URL scheme: " + scheme);
  auto text = url_handler_entry(app_name, program, scheme);
  if (!text) return vtr::err(text.error());
  auto folder = applications_folder();
  if (!folder) return vtr::err(folder.error());
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return vtr::err("cannot create " + *folder + ": " + ec.message());
  const std::string file = scheme + "-url-handler.desktop";
  const std::string path = *folder + "/" + file;
  if (auto written = vtr::files::write_file_replacing(path, *text); !written)
    return vtr::err("cannot write " + path + ": " + written.error());
  vtr::process::Command cmd(vtr::process::tool_path("xdg-mime", "xdg-mime"),
                            {"default", file, "x-scheme-handler/" + scheme});
  cmd.set_stdin(vtr::process::Stdio::null);
  // Off the caller's thread: start-up does not wait for the desktop's database.
  std::thread([cmd] { (void)vtr::process::run_capture(cmd, std::chrono::seconds(10)); }).detach();
  return {};
}

}  // namespace webview
