#pragma once
// One live run of a command-line coding agent: the adapter's command line started as a child in
// its own session, its output read line by line into events, the time limit and the kill switch
// enforced on its whole process group, and the changed files worked out.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>

#include "runtime/coding_agents/protocol.hpp"

namespace vtr::coding_agents {

inline constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;

struct RunOptions {
  std::optional<std::filesystem::path> transcript_path;  // every output line appended (file 0600)
  // Told of each event as it is read; a failure ends the run with that error.
  std::function<vtr::Status(const AgentEvent&)> on_event;
  std::function<bool()> kill_switch;  // asked at once, then every kill_poll, while the child runs
  std::chrono::milliseconds grace{30'000};     // between SIGTERM and SIGKILL after the time limit
  std::chrono::milliseconds kill_poll{2'000};
};

// Blocks until the run is over. A missing write flag is a result and starts nothing; a program
// that cannot be started, a prompt that would read as an option, a line over kMaxLineBytes, a
// failing callback or parse_event are errors (the last three after stopping the child's group).
vtr::Result<CodingResult> run_live(const CodingAdapter& adapter, const CodingRequest& req, const RunOptions& options = {});

}  // namespace vtr::coding_agents
