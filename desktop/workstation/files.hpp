#pragma once
// Small file helpers shared by the workstation modules.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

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

// Files of a venture folder are outside input: a FIFO, a device or a link to anywhere can stand
// where a page is expected.

// Opens `p` for reading when it is a regular file, never waiting on a FIFO or a device; with
// `follow` false a link at `p` itself is refused. -1 otherwise; `st` is the file's status.
int open_regular(const fs::path& p, bool follow, struct stat& st);

// The whole regular file at `p` (links followed), when it holds at most `limit` bytes.
std::optional<std::string> read_regular(const fs::path& p, std::size_t limit);

// A path below a folder with the links of both resolved.
struct Resolved {
  std::string root;  // the folder, canonical
  std::string file;  // the path, canonical
  // `file` after `root` and its "/": empty for the folder itself.
  std::string_view relative() const;
};
// `folder` and `path` (a path below it) resolved, when both resolve and `path` lies in the
// folder (a prefix test on whole components) or is the folder itself.
std::optional<Resolved> resolve_inside(const fs::path& folder, const fs::path& path);

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& p);
// The same, or JSON null for none.
nlohmann::ordered_json path_or_null(const std::optional<fs::path>& p);

}  // namespace vtr::workstation
