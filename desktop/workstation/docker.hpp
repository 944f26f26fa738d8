#pragma once
// Docker Desktop on this machine: where its application and command-line program are, whether
// its engine answers, and the marker that the user has been through the Docker step.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result/result.hpp"

namespace vtr::workstation::docker {

namespace fs = std::filesystem;

// The search path is an optional text in PATH form (Supervisor::shell_path); none means this
// process's own PATH.
using SearchPath = std::optional<std::string>;

inline constexpr std::chrono::seconds kProbeLimit{2};
inline constexpr std::chrono::milliseconds kProbePoll{40};

inline constexpr const char* kRunningMessage = "Docker is installed and its engine is running.";
inline constexpr const char* kMissingMessage =
    "Docker was not detected. It is optional for account access and can be installed later.";
inline constexpr const char* kStoppedMessage = "Docker Desktop is installed, but its engine is stopped.";

struct DockerStatus {
  bool installed = false;
  bool engine_running = false;
  bool skipped = false;
  std::optional<fs::path> app_path;
  std::optional<fs::path> cli_path;
  std::string message;
};

// {"installed","engine_running","skipped","app_path","cli_path","message"}, in this order.
nlohmann::ordered_json to_json(const DockerStatus& s);

std::optional<fs::path> docker_app_path();
std::optional<fs::path> docker_cli(const SearchPath& search);
// `docker info` exits 0 within kProbeLimit; a probe still running then is killed and reaped.
bool engine_is_up_with(const SearchPath& search);

fs::path marker_path();  // docker_setup_seen.json in the data folder
vtr::Status mark_docker_seen();
bool docker_prompt_seen();

// Looks Docker up, probes the engine when something was found, and writes the marker when the
// engine answers (a failure to write is ignored).
DockerStatus status(const SearchPath& search);

}  // namespace vtr::workstation::docker
