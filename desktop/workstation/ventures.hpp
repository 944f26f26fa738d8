#pragma once
// Venture workspaces: one folder per venture below the projects root, marked as the venture's,
// made a git repository and remembered in the data folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result/result.hpp"

namespace vtr::workstation::ide {

namespace fs = std::filesystem;

inline constexpr std::string_view kMarkerName = ".quorlin-venture";
inline constexpr std::string_view kTaskFileName = "QUORLIN_TASK.md";

// A venture id from a page names one folder of the data folder: it must be exactly one path
// component. The error is the refusal to give the page.
vtr::Status check_venture_id(std::string_view venture_id);

// The Documents folder, then Quorlin, then ventures.
fs::path projects_root();
// data folder/ventures/<id>/workspace.json
fs::path workspace_record_path(const fs::path& data_dir, const std::string& venture_id);
// The recorded folder when it still is one (links followed).
std::optional<fs::path> read_remembered_path(const fs::path& data_dir, const std::string& venture_id);

std::string slugify(std::string_view text);
// The last six ASCII letters or digits of the id (its "ven_" prefix already removed).
std::string short_id(std::string_view id_without_prefix);

// The venture's folder, decided without writing anything.
fs::path resolve_in(const fs::path& projects_root, const fs::path& data_dir, const std::string& venture_id,
                    const std::optional<std::string>& folder_name);

// Resolves, creates and marks the folder, makes it a git repository and records it.
vtr::Result<fs::path> ensure_venture_workspace(const fs::path& data_dir, const std::string& venture_id,
                                               const std::optional<std::string>& folder_name);

// Creates the folder and its missing parents (0777 before the umask); an existing folder is
// fine. The error is the system's text of the first failing step.
vtr::Status create_dir_all(const fs::path& dir);

}  // namespace vtr::workstation::ide
