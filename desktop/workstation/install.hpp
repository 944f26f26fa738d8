#pragma once
// The local builder's places, and the record that installers answer with.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace vtr::workstation::install {

// "zuviri-venv/bin/zuviri" in the data folder, whether or not it exists.
std::filesystem::path zuviri_bin_path();

struct InstallResult {
  bool ok = true;
  bool already = false;
  std::string path;
  std::string message;
};

// {"ok","already","path","message"}, in this order.
nlohmann::ordered_json to_json(const InstallResult& r);

}  // namespace vtr::workstation::install
