/*
 * Decides from a window's label, its page address and the console origin whether a call may go on.
 * Two rules answer yes or no, the update rule handing the main window to the account rule, and the
 * two require functions turn a no into a fixed error text. An address that does not parse is
 * refused.
 */
#include "desktop/commands/gates.hpp"

#include "common/url/url.hpp"
#include "platform/webview/acl.hpp"

namespace vtr::commands {
namespace {

bool has_credentials(const url::Url& u) { return !u.username.empty() || !u.password.empty(); }

}  // namespace

bool trusted_account_window(std::string_view label, std::string_view url, std::string_view console_origin) {
  if (label != "main") return false;
  auto page = url::parse(url);
  if (!page || has_credentials(*page)) return false;
  // Own pages pass before the console origin is parsed, so they need no usable one.
  if (webview::is_own_page(*page)) return true;
  auto console = url::parse(console_origin);
  if (!console || (console->scheme != "http" && console->scheme != "https")) return false;
  // An omitted port counts as the scheme's default, so an https page that spells out port 443
  // matches a console origin that names none.
  return page->scheme == console->scheme && page->host == console->host &&
         page->port_or_default() == console->port_or_default();
}

bool trusted_update_window(std::string_view label, std::string_view url, std::string_view console_origin) {
  if (label == "main") return trusted_account_window(label, url, console_origin);
  if (label != "updates") return false;
  auto page = url::parse(url);
  return page && !has_credentials(*page) && page->pathname() == "/update.html" && webview::is_own_page(*page);
}

vtr::Status require_native_account_window(std::string_view label, std::string_view url,
                                          std::string_view console_origin) {
  if (url.empty() || !trusted_account_window(label, url, console_origin)) return vtr::err(kAccountOriginDenied);
  return {};
}

vtr::Status require_update_window(std::string_view label, std::string_view url, std::string_view console_origin) {
  if (url.empty()) return vtr::err(kUpdateLocationUnavailable);
  if (!trusted_update_window(label, url, console_origin)) return vtr::err(kUpdateWindowDenied);
  return {};
}

}  // namespace vtr::commands
