#pragma once
// The desktop's embedded pages (served on the own origin) and the scripts it runs in pages.
#include <string>
#include <string_view>

#include "platform/webview/assets.hpp"

namespace vtr::pages {

// "/index.html", "/offline.html", "/connection.js", "/logo.png" and the other windows' pages.
const webview::AssetTable& assets();

// The text of one script kept beside the pages ("page_guard.js", "configure.js", ...); empty
// when there is no such script.
std::string script(std::string_view name);

}  // namespace vtr::pages
