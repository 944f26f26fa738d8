#pragma once
// Small file helpers shared by the workstation modules.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result/result.hpp"

namespace vtr::workstation {

namespace fs = std::filesystem;

// The data folder, read afresh on every call.
fs::path data_dir();

// Creates the data folder and writes `name` in it with {"seen":true} and a line feed: a marker
// whose existence is what counts. The error is the system's text.
vtr::Status write_seen_marker(const std::string& name);

bool is_file(const fs::path& p);
bool is_folder(const fs::path& p);

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& p);
// The same, or JSON null for none.
nlohmann::ordered_json path_or_null(const std::optional<fs::path>& p);

}  // namespace vtr::workstation
