#pragma once
// The local builder's own settings: config.yaml and .env in the folder .zuviri of the home
// folder, composed here or handed over whole by the console.
#include <filesystem>
#include <optional>
#include <string>

#include "common/result/result.hpp"

namespace vtr::workstation::install {

// The fixed start of every platform key (a build setting, seven characters).
const std::string& platform_key_prefix();

// ~/.zuviri; none when HOME is unset or empty.
std::optional<std::filesystem::path> zuviri_config_dir();

vtr::Status write_zuviri_config(const std::string& base_url, const std::string& model, const std::string& api_key);
vtr::Status write_zuviri_files(const std::string& config_yaml, const std::string& env_file);

}  // namespace vtr::workstation::install
