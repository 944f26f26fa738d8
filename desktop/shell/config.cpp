/*
 * Builds the window framework's configuration. app_config gathers the product constants, windows,
 * access list and page assets into one value, while the menu and tray builders are separate calls.
 * Window labels and menu ids set here are plain strings that the handlers compare against, so a
 * rename has to be made on both sides.
 */
#include "desktop/shell/config.hpp"

#include <cmath>
#include <cstdlib>

#include "desktop/commands/access.hpp"
#include "desktop/supervisor/settings.hpp"

#include "desktop/pages/pages.hpp"
#include "desktop/version/version.hpp"

namespace vtr::shell {
namespace {

// The four flags are adjacent bools that the compiler cannot tell apart, so check their order at
// each call: resizable, maximizable, visible, on top.
webview::WindowConfig window(std::string label, std::string page, std::string title, int w, int h, bool resizable,
                             bool maximizable, bool visible, bool on_top) {
  webview::WindowConfig c;
  c.label = std::move(label);
  c.url = std::move(page);
  c.title = std::move(title);
  c.width = w;
  c.height = h;
  c.resizable = resizable;
  c.maximizable = maximizable;
  c.minimizable = true;
  c.closable = true;
  c.visible = visible;
  c.focused = true;
  c.decorations = true;
  c.always_on_top = on_top;
  c.center = false;
  return c;
}

// A filled disc on transparency; the menu bar tints template images itself.
std::string tray_image(std::uint32_t size) {
  // Zero bytes are transparent black; the loop below writes only the alpha byte of each pixel.
  std::string rgba(static_cast<std::size_t>(size) * size * 4, '\0');
  // For size 44 the centre is 21.5 and the radius 16.72.
  const double c = (size - 1) / 2.0, r = size * 0.38;
  for (std::uint32_t y = 0; y < size; ++y)
    for (std::uint32_t x = 0; x < size; ++x) {
      // The edge fades over one pixel. At size 44, alpha is full up to distance 16.22 and zero
      // from 17.22; pixel (38, 21) lies about 16.51 away and gets 0.71, stored as 181.
      double d = std::hypot(x - c, y - c);
      double alpha = std::clamp(r + 0.5 - d, 0.0, 1.0);
      std::size_t i = (static_cast<std::size_t>(y) * size + x) * 4;
      // The value passes through unsigned char because 255 does not fit a signed char.
      rgba[i + 3] = static_cast<char>(static_cast<unsigned char>(alpha * 255));
    }
  return rgba;
}

}  // namespace


// Only main starts visible. The other two start hidden and stay on top when shown.
std::vector<webview::WindowConfig> window_configs() {
  return {
      window("main", "index.html", "Quorlin", 1280, 840, true, true, true, false),
      window("setup", "setup.html", "Set up this Mac", 680, 720, true, false, false, true),
      window("coach", "coach.html", "Turn this on", 400, 600, false, false, false, true),
  };
}

const webview::AssetTable* page_assets() { return &vtr::pages::assets(); }

// The access list is the only step whose failure is returned; without "/logo.png" the logo just
// keeps its default.
vtr::Result<webview::AppConfig> app_config() {
  auto acl = commands::build_access_list(
      {supervisor::hosted_console_origin(), supervisor::hosted_console_staging_origin()});
  if (!acl) return vtr::err(acl.error());
  webview::AppConfig c;
  c.product_name = kProductName;
  c.version = version::current();
  c.identifier = kIdentifier;
  c.windows = window_configs();
  c.acl = std::move(*acl);
  c.assets = page_assets();
  // The drawing the pages and the launcher's icons show.
  if (auto logo = page_assets()->get("/logo.png"); logo && *logo) c.logo_png = (*logo)->body;
  c.deep_link_schemes = {kDeepLinkScheme};
  return c;
}

webview::Menu with_updates_item(webview::Menu menu) {
  if (menu.items.empty() || menu.items.front().kind != webview::MenuItem::Kind::submenu) return menu;
  auto& first = menu.items.front().items;
  auto item = webview::MenuItem::item(kUpdatesMenuId, "Check for updates\u2026", true, "CmdOrCtrl+U");
  // The min keeps the iterator in range: an empty submenu gets the item at index 0, any other at
  // index 1.
  first.insert(first.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(1, first.size())), item);
  return menu;
}

// on_tray_menu matches these ids; "about" is only a label and has no branch there.
webview::Menu tray_menu() {
  using webview::MenuItem;
  return {{
      MenuItem::item("about", "Quorlin", false),
      MenuItem::item("show", "Show window"),
      MenuItem::item("new_venture", "New venture"),
      MenuItem::item("setup", "Set up this Mac"),
      MenuItem::separator(),
      MenuItem::item("pause", "Pause the current venture"),
      MenuItem::item("resume", "Resume the current venture"),
      MenuItem::separator(),
      MenuItem::item("updates", "Check for updates"),
      MenuItem::item("reveal", "Reveal data folder"),
      MenuItem::separator(),
      MenuItem::item("quit", "Quit Quorlin"),
  }};
}

webview::TrayIcon tray_icon() {
  webview::TrayIcon t;
  t.tooltip = kProductName;
  // Must equal the size given to tray_image, whose buffer holds 44 * 44 * 4 = 7744 bytes.
  t.icon_width = t.icon_height = 44;
  t.icon_rgba = tray_image(44);
  t.icon_as_template = true;
  t.menu_on_left_click = true;
  t.menu = tray_menu();
  return t;
}

}  // namespace vtr::shell
