#pragma once
// Links of a URL scheme opened with this program: a desktop entry that takes the link as its
// argument, so the system starts the program (which hands the link to the running instance).
#include <string>

#include "common/result/result.hpp"

namespace webview {

// $XDG_DATA_HOME/applications, else $HOME/.local/share/applications.
vtr::Result<std::string> applications_folder();

// "[Desktop Entry]" text for `program %u` handling x-scheme-handler/<scheme>.
vtr::Result<std::string> url_handler_entry(const std::string& app_name, const std::string& program,
                                           const std::string& scheme);

// Writes "<folder>/<scheme>-url-handler.desktop" and asks xdg-mime to make it the scheme's
// default; only the entry's writing can fail, xdg-mime's outcome is ignored. Does nothing when
// an installed launcher in the applications folders already opens the scheme with `program`.
vtr::Status register_url_scheme(const std::string& app_name, const std::string& program, const std::string& scheme);

}  // namespace webview
