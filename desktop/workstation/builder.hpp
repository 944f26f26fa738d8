#pragma once
// The local builder: installed into a private Python environment in the data folder with an
// interpreter of this machine and that environment's pip, removed again on request.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/process/process.hpp"
#include "common/result/result.hpp"
#include "desktop/workstation/install.hpp"

namespace vtr::workstation::install {

namespace fs = std::filesystem;

using SearchPath = std::optional<std::string>;
using Progress = std::function<void(const std::string&)>;

inline constexpr const char* kAlreadyMessage = "Quorlin Computer Use is already on this Mac.";
inline constexpr const char* kInstalledMessage = "Quorlin Computer Use is installed on this Mac.";
inline constexpr const char* kRemovedMessage =
    "Quorlin Computer Use was removed from this Mac. Click Install to put it back.";

fs::path venv_dir();  // zuviri-venv in the data folder

vtr::Result<InstallResult> install_local_builder(const SearchPath& search, const Progress& progress);
vtr::Result<InstallResult> uninstall_local_builder();

// The first interpreter of the candidate list that reports 3.11, 3.12 or 3.13.
vtr::Result<fs::path> pick_python(const SearchPath& search);
std::optional<std::pair<std::uint32_t, std::uint32_t>> python_minor(const fs::path& interpreter);
bool venv_python_ok(const fs::path& venv);
vtr::Status stamp_consent(const std::string& how);

// Input empty, output captured; PATH set to the search path when that is given and not empty.
process::Command command_with_path(const fs::path& program, const SearchPath& search);

// The last lines of what a failed child said, for a one-line message.
std::string tail_output(const process::Captured& out);
std::string explain_pip_failure(const std::string& context, const process::Captured& out);

}  // namespace vtr::workstation::install
