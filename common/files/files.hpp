#pragma once
// Folders of private data and files replaced whole.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result/result.hpp"

namespace vtr::files {

// Creates the folder and any missing parents, each with mode 0700 (before the umask); an
// existing folder is left as it is.
vtr::Status create_private_dirs(const std::filesystem::path& dir);

// Which part of a replacement failed, with the system's error number.
struct WriteFailure {
  enum class Step { create, write, replace } step;
  int code;
  // The system's text for `code`.
  std::string text() const;
};

// Writes `bytes` to a fresh file beside `target`, created with `mode` (before the umask), never
// through a link and flushed to disk, then renames it over `target`: a link at `target` is
// replaced, not followed. On failure the old file is untouched and no temporary is left.
vtr::Result<void, WriteFailure> replace_file(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

// replace_file with the system's text as the error.
vtr::Status write_file_replacing(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0644);

}  // namespace vtr::files
