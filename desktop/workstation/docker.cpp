/*
 * Finds Docker on this machine, asks its engine whether it answers, and remembers on disk that the
 * Docker step was passed. The status function ties this together: the lookups decide whether the
 * engine is probed, a running engine writes the marker, and the marker is read back for the
 * skipped flag.
 */
#include "desktop/workstation/docker.hpp"

#include <thread>

#include "common/process/process.hpp"
#include "desktop/workstation/files.hpp"
#include "platform/macos/macos.hpp"

namespace vtr::workstation::docker {

nlohmann::ordered_json to_json(const DockerStatus& s) {
  nlohmann::ordered_json j;
  j["installed"] = s.installed;
  j["engine_running"] = s.engine_running;
  j["skipped"] = s.skipped;
  j["app_path"] = path_or_null(s.app_path);
  j["cli_path"] = path_or_null(s.cli_path);
  j["message"] = s.message;
  return j;
}

std::optional<fs::path> docker_app_path() {
  for (const auto& candidate : macos::docker_app_candidates())
    if (is_folder(candidate)) return candidate;
  return std::nullopt;
}

std::optional<fs::path> docker_cli(const SearchPath& search) {
  std::optional<std::string_view> list;
  if (search) list = *search;
  if (auto found = process::which_in_path("docker", list)) return fs::path(*found);
  // These fixed places are tried after the search path, for a PATH that does not list them.
  for (const fs::path& candidate : {macos::place("/usr/local/bin/docker"), macos::place("/opt/homebrew/bin/docker"),
                                    macos::home_or_root() / ".docker" / "bin" / "docker"})
    if (is_file(candidate)) return candidate;
  return std::nullopt;
}

bool engine_is_up_with(const SearchPath& search) {
  auto cli = docker_cli(search);
  if (!cli) return false;
  process::Command cmd(cli->string(), {"info"});
  cmd.set_stdin(process::Stdio::null).set_stdout(process::Stdio::null).set_stderr(process::Stdio::null);
  auto child = process::spawn(cmd);
  if (!child) return false;
  // A wait that fails and a child still running at the limit both fall through to the kill, and
  // both count as an engine that is down.
  auto done = child->wait_for(process::Clock::now() + kProbeLimit, kProbePoll);
  if (done && *done) return (*done)->success();
  (void)child->kill();
  (void)child->wait();
  return false;
}

fs::path marker_path() { return data_dir() / "docker_setup_seen.json"; }

vtr::Status mark_docker_seen() { return write_seen_marker("docker_setup_seen.json"); }

bool docker_prompt_seen() { return is_file(marker_path()); }

DockerStatus status(const SearchPath& search) {
  DockerStatus s;
  s.app_path = docker_app_path();
  s.cli_path = docker_cli(search);
  // Either one is enough. With the application but no command-line program the probe cannot run,
  // so the message says that the engine is stopped.
  s.installed = s.app_path || s.cli_path;
  if (s.installed) {
    s.engine_running = engine_is_up_with(search);
    if (s.engine_running) (void)mark_docker_seen();
  }
  // Read after the write above, so the first call that finds the engine running already reports
  // skipped as true.
  s.skipped = docker_prompt_seen();
  s.message = s.engine_running ? kRunningMessage : s.installed ? kStoppedMessage : kMissingMessage;
  return s;
}

}  // namespace vtr::workstation::docker
