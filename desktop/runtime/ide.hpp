#pragma once
// Opening a desktop IDE next to a coding session, and the command-line agents of this machine.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result/result.hpp"

namespace vtr::sessions {

inline constexpr const char* kNoIdeText = "No IDE app found. Install Cursor (or VS Code for Claude/Codex).";

// Shows a folder in the file manager; the outcome is not used.
using RevealFn = std::function<void(const std::string& folder)>;

// Opens the first of `apps` that is installed and opens, else the first of `tools` on the shell
// PATH that exits 0 with the folder; else reveals the folder and fails with kNoIdeText.
vtr::Status open_gui_ide(const std::vector<std::string>& apps, const std::vector<std::string>& tools,
                         const std::string& folder, const std::optional<std::string>& shell_path,
                         const RevealFn& reveal);

// Makes the folder, then opens the IDE that suits the provider on it; the success message.
vtr::Result<std::string> open_coding_ide(const std::string& provider, const std::string& folder,
                                         const std::optional<std::string>& shell_path, const RevealFn& reveal);

struct LocalCli {
  std::string name;
  std::string bin;
  std::string path;
};
nlohmann::ordered_json to_json(const std::vector<LocalCli>& list);  // [{"name","bin","path"}...]

std::vector<LocalCli> list_local_clis(const std::optional<std::string>& shell_path);

}  // namespace vtr::sessions
