#pragma once
// The application's access list: its two permissions and the two grants.
#include <string>
#include <vector>

#include "common/result/result.hpp"
#include "platform/webview/acl.hpp"

namespace vtr::commands {

inline constexpr const char* kAppPermission = "allow-app-commands";
inline constexpr const char* kUpdatePermission = "allow-update-commands";

// `allow-app-commands` then `allow-update-commands`.
std::vector<webview::Permission> app_permissions();

// The hosted console's origins, bare (no trailing "/"), as the remote contexts of `main`,
// `setup` and `coach`.
struct ConsoleOrigins {
  std::string production;
  std::string staging;
};
std::vector<webview::Capability> app_grants(const ConsoleOrigins& origins);

vtr::Result<webview::AccessList> build_access_list(const ConsoleOrigins& origins);

}  // namespace vtr::commands
