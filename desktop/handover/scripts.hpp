#pragma once
// The window payload and the scripts the desktop runs in the main window's pages.
#include <optional>
#include <string>

#include "desktop/version/version.hpp"

namespace vtr::handover {

struct WindowPayload {
  std::string mode;
  std::string gateway_url;
  std::string bridge_url;
  std::string bridge_token;
  std::string version = version::current();
};

// Compact JSON, keys sorted: {"bridgeToken","bridgeUrl","gatewayUrl","mode","version"}.
std::string payload_json(const WindowPayload& payload);

// The console's origin ("https://console.example", default port dropped); nothing when the
// address does not parse or has no origin a page could match.
std::optional<std::string> console_origin(const std::string& console_url);

// Sets the payload and the two session keys in the page it runs in, when that page is on the
// console's or the application's own origin, then replaces any page off the console's origin
// with the console. Nothing when the console has no usable origin.
std::optional<std::string> configuration_script(const std::string& console_url, const WindowPayload& payload);

// The initialization script of `main`: hands the payload and the session keys to every
// document on exactly the console's origin, and to no other.
std::optional<std::string> payload_init_script(const std::string& console_url, const WindowPayload& payload);

// Writes "Couldn’t start: " and the message into the splash page's status, marked final.
std::string splash_error_script(const std::string& message);

std::string page_guard_script();

// The own origin's pages that may receive the configuration script besides the console.
bool is_own_page(const std::string& address);

}  // namespace vtr::handover
