#pragma once
// The crash_queue folder that both programs write their crash records into. Each program keeps
// its own record form and decides which entries count as records; the folder's rules are here.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/result/result.hpp"

namespace vtr::crash_folder {

namespace fs = std::filesystem;

inline constexpr std::size_t kKeepRecords = 50;

// `queue` and its missing parents exist afterwards, and `queue` itself has mode 0700 (an
// existing folder is reset to it). The folder is made 0700 from the start, never wider.
vtr::Status prepare(const fs::path& queue);

// Creates `file` exclusively (never over an existing name, never through a symbolic link) with
// mode 0600 and writes `text` whole.
vtr::Status write_new(const fs::path& file, std::string_view text);

// Which entries of the folder count as records.
using Select = std::function<bool(const fs::directory_entry& entry)>;

// Keeps the newest kKeepRecords of the selected entries: the others are unlinked, oldest
// modification first (stable over the listing order; an entry whose time cannot be read is the
// oldest). Every failure is ignored: an unreadable folder is left alone, an entry that cannot
// be removed (a folder) stays.
void prune(const fs::path& queue, const Select& select);

}  // namespace vtr::crash_folder
