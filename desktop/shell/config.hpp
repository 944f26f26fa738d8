#pragma once
// The application configuration the build is given: product, windows, pages, access list,
// updater settings, the application menu item and the tray.
#include <string>
#include <vector>

#include "common/result/result.hpp"
#include "desktop/product/product.hpp"
#include "platform/webview/app.hpp"

namespace vtr::shell {

using product::kDeepLinkScheme;
using product::kIdentifier;
using product::kLogTarget;
using product::kProductName;
inline constexpr const char* kDescription = "Quorlin desktop shell (macOS / Windows / Linux)";
inline constexpr const char* kDevelopmentUrl = "http://127.0.0.1:3100/";
inline constexpr const char* kExternalProgram = "binaries/veltrane-runtime";
inline constexpr const char* kUpdatesMenuId = "app-updates";

// `main`, `setup`, `coach`, in this order.
std::vector<webview::WindowConfig> window_configs();
const webview::AssetTable* page_assets();

// The whole configuration, the access list built over the hosted console's origins.
vtr::Result<webview::AppConfig> app_config();

// "Check for updates…" inserted at position 1 of the first entry when that is a submenu;
// otherwise the menu is returned unchanged.
webview::Menu with_updates_item(webview::Menu menu);
webview::Menu tray_menu();
webview::TrayIcon tray_icon();

}  // namespace vtr::shell
