#pragma once
// Folders and whole files of the program's own data: folders created owner-only, since they
// hold the account's outbox, workspace records and installers; files replaced whole, so a
// reader never sees half of one.
#include <filesystem>
#include <string_view>

#include "common/result/result.hpp"

namespace vtr::shell {

// Creates the folder and any missing parents, each with mode 0700 (before the umask); an
// existing folder is left as it is.
vtr::Status create_private_dirs(const std::filesystem::path& dir);

// Writes `text` to a new file beside `path` (mode 0644 before the umask) and renames it into
// place. The error is the system's text.
vtr::Status write_file_replacing(const std::filesystem::path& path, std::string_view text);

}  // namespace vtr::shell
