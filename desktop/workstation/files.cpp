#include "desktop/workstation/files.hpp"

#include "common/files/files.hpp"
#include "common/text/text.hpp"
#include "desktop/supervisor/settings.hpp"

namespace vtr::workstation {

fs::path data_dir() { return supervisor::conventional_data_dir(); }

vtr::Status write_seen_marker(const std::string& name) {
  fs::path dir = data_dir();
  if (auto made = files::create_private_dirs(dir); !made) return made;
  return files::write_file_replacing(dir / name, "{\"seen\":true}\n");
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string path_text(const fs::path& p) { return text::lossy_utf8(p.native()); }

nlohmann::ordered_json path_or_null(const std::optional<fs::path>& p) {
  if (!p) return nullptr;
  return path_text(*p);
}

}  // namespace vtr::workstation
