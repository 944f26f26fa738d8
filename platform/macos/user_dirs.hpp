#pragma once
// The user's own folders as the platform names them.
#include <filesystem>
#include <optional>

namespace vtr::macos {

// The user's Documents folder as the platform reports it, or none. macOS: Documents in the home
// folder. Linux: XDG_DOCUMENTS_DIR of user-dirs.dirs (in XDG_CONFIG_HOME, else HOME/.config),
// taken only when it is absolute or "$HOME/..." (a value of "$HOME" alone turns the folder off).
std::optional<std::filesystem::path> documents_dir();

}  // namespace vtr::macos
