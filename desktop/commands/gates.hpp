#pragma once
// The window gates that commands run before touching the account, the gateway or an update.
#include <string>
#include <string_view>

#include "common/result/result.hpp"

namespace vtr::commands {

inline constexpr const char* kAccountOriginDenied = "native_account_origin_denied";
inline constexpr const char* kUpdateLocationUnavailable = "Update window location is unavailable.";
inline constexpr const char* kUpdateWindowDenied = "Updates can only be controlled from Quorlin's own window.";

// `main` on the application's own pages, or on exactly the console's origin.
bool trusted_account_window(std::string_view label, std::string_view url, std::string_view console_origin);
// `updates` on its own page "/update.html"; `main` under the account-window rule.
bool trusted_update_window(std::string_view label, std::string_view url, std::string_view console_origin);

// Empty `url`: the window's address could not be read.
vtr::Status require_native_account_window(std::string_view label, std::string_view url,
                                          std::string_view console_origin);
vtr::Status require_update_window(std::string_view label, std::string_view url, std::string_view console_origin);

}  // namespace vtr::commands
