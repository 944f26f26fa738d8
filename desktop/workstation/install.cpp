/*
 * Builds the zuviri program's path below the data folder and turns an installer's record into JSON
 * whose keys keep their insertion order.
 */
#include "desktop/workstation/install.hpp"

#include "desktop/workstation/files.hpp"

namespace vtr::workstation::install {

std::filesystem::path zuviri_bin_path() { return data_dir() / "zuviri-venv" / "bin" / "zuviri"; }

nlohmann::ordered_json to_json(const InstallResult& r) {
  nlohmann::ordered_json j;
  j["ok"] = r.ok;
  j["already"] = r.already;
  j["path"] = r.path;
  j["message"] = r.message;
  return j;
}

}  // namespace vtr::workstation::install
