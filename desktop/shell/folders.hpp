#pragma once
// Folders of the program's own data: created owner-only, since they hold the account's outbox,
// workspace records and installers.
#include <filesystem>

#include "common/result/result.hpp"

namespace vtr::shell {

// Creates the folder and any missing parents, each with mode 0700 (before the umask); an
// existing folder is left as it is.
vtr::Status create_private_dirs(const std::filesystem::path& dir);

}  // namespace vtr::shell
