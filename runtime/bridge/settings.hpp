#pragma once
// Data paths and hosted settings of the bridge runtime, read from the environment at every call.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "build/origins.hpp"
#include "common/result/result.hpp"

namespace vtr::bridge {

// Origins that are settings of the build.
inline constexpr std::string_view kProductionGatewayOrigin = vtr::build::kGatewayOrigin;
inline constexpr std::string_view kHostedConsoleOrigin = vtr::build::kConsoleOrigin;
inline constexpr std::string_view kStagingConsoleOrigin = vtr::build::kConsoleStagingOrigin;

// An environment variable, none when unset.
std::optional<std::string> env(const char* name);
// An environment variable, none when unset or empty.
std::optional<std::string> env_nonempty(const char* name);

std::string trim(std::string_view s);
std::string ascii_lower(std::string_view s);
// A whole number as the command line and BRIDGE_PORT take it: blanks around, an optional sign.
std::optional<long long> whole_number(std::string_view text);
// "~" and "~user" expanded, made absolute; with `resolve` links resolved as far as the path exists.
std::filesystem::path expand_path(std::string_view text, bool resolve);
std::filesystem::path home_dir();

// Two levels above the program's folder: the checkout's root when run from a build folder.
std::filesystem::path repo_root();
vtr::Result<std::filesystem::path> data_root(bool create = false);
std::filesystem::path os_conventional_app_data_dir();

// The hosts file (config/hosts.json under `root`, default repo_root()); {} when absent.
vtr::Result<nlohmann::json> load_hosts(std::optional<std::filesystem::path> root = std::nullopt);
std::string current_mode();
vtr::Result<std::string> gateway_url(std::optional<std::filesystem::path> root = std::nullopt);
// {mode, gatewayUrl, bridgeUrl, bridgeToken, version}
vtr::Result<nlohmann::ordered_json> window_quorlin(long long bridge_port = 3500, std::string_view version = "0.1.0");
vtr::Result<std::string> inject_javascript(std::optional<nlohmann::ordered_json> payload = std::nullopt);
[[noreturn]] void run_bridge_client();

}  // namespace vtr::bridge
