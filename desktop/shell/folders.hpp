#pragma once
// The shell's data folders are owner-only, since they hold the account's outbox, workspace
// records and installers; its files are replaced whole, so a reader never sees half of one.
#include "common/files/files.hpp"

namespace vtr::shell {

using vtr::files::create_private_dirs;
using vtr::files::write_file_replacing;

}  // namespace vtr::shell
