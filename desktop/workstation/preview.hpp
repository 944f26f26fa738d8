#pragma once
// The landing preview: a small static-file server on 127.0.0.1 for one venture folder, one per
// folder for the program's lifetime.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result/result.hpp"

namespace vtr::workstation::ide {

namespace fs = std::filesystem;

// A silent or stalled client must not hold a connection: the head must come within
// `read_limit`; afterwards the client must take some of the answer within every `stall_limit`,
// and at least `least_rate` bytes a second on average over each `rate_window`. A pace, not one
// deadline, so that a big file to a reader that keeps up is never cut. What the client took is
// what its end has acknowledged, not what the server handed to its own buffer.
struct PreviewTiming {
  std::chrono::milliseconds read_limit{2000};
  std::chrono::milliseconds stall_limit{5000};
  std::chrono::milliseconds rate_window{10000};
  std::size_t least_rate = 32 * 1024;
  // A head awaited for less than this never gives up its place to a newcomer.
  std::chrono::milliseconds young_head{1000};
};

// The longest request head read; a longer one is answered 431.
inline constexpr std::size_t kPreviewHeadLimit = 16 * 1024;
// Connections served at once by one folder's server. A newcomer past them is still served: a
// connection whose client is really stalled, or whose head is long overdue, makes room.
inline constexpr int kPreviewConnections = 32;

struct PreviewLimits {
  int connections = kPreviewConnections;
  PreviewTiming timing;
};

// "http://127.0.0.1:<port>/" of the folder's server, started at the first call. The error is
// the system's text.
vtr::Result<std::string> start_landing_preview(const fs::path& folder);

// A server for the folder that no registry knows, with the given limits; its port.
vtr::Result<std::uint16_t> start_preview_server(const fs::path& folder, const PreviewLimits& limits = {});

// Answers one request on the connected socket `fd` (which stays open). A read that fails or
// brings nothing in time writes nothing; a failed or too slow write stops the answer.
vtr::Status handle_preview_conn(const fs::path& folder, int fd, std::uint16_t port, const PreviewTiming& timing = {});

// The content type of a served file by its extension, compared exactly.
std::string content_type_for(const fs::path& file);

}  // namespace vtr::workstation::ide
