#pragma once
// Launch at login as an XDG autostart entry: "<folder>/<name>.desktop" starting the program
// without arguments.
#include <string>

#include "common/result/result.hpp"

namespace webview {

// The program as one desktop-entry Exec argument: quoted where needed, "%" doubled.
vtr::Result<std::string> desktop_exec_value(const std::string& program);

class Autostart {
 public:
  Autostart(std::string app_name, std::string program, std::string folder);

  // $XDG_CONFIG_HOME/autostart, else $HOME/.config/autostart.
  static vtr::Result<std::string> default_folder();

  vtr::Status enable() const;   // writes (or rewrites) the entry
  vtr::Status disable() const;  // removes it; an absent entry is no error
  vtr::Result<bool> is_enabled() const;
  std::string file_path() const;

  // The entry's text; fails for a program path that cannot be written into one.
  static vtr::Result<std::string> desktop_entry(const std::string& app_name, const std::string& program);

 private:
  std::string app_name_, program_, folder_;
};

}  // namespace webview
