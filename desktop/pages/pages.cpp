/*
 * Gives access to the embedded page table and looks up embedded scripts, whose table keys carry a
 * leading slash.
 */
#include "desktop/pages/pages.hpp"

#include "embedded/desktop_pages.hpp"
#include "embedded/desktop_scripts.hpp"

namespace vtr::pages {

const webview::AssetTable& assets() { return desktop_pages(); }

std::string script(std::string_view name) {
  auto found = desktop_scripts().get("/" + std::string(name));
  if (!found || !*found) return {};
  return std::move((*found)->body);
}

}  // namespace vtr::pages
