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

// A silent or stalled client must not hold a connection for good: the head must come within
// `read_limit`, the whole exchange end within `exchange_limit`.
struct PreviewTiming {
  std::chrono::milliseconds read_limit{2000};
  std::chrono::milliseconds exchange_limit{30000};
};

// The longest request head read; a longer one is answered 431.
inline constexpr std::size_t kPreviewHeadLimit = 16 * 1024;
// Connections served at once by one folder's server; more wait to be accepted.
inline constexpr int kPreviewConnections = 32;

// "http://127.0.0.1:<port>/" of the folder's server, started at the first call. The error is
// the system's text.
vtr::Result<std::string> start_landing_preview(const fs::path& folder);

// Answers one request on the connected socket `fd` (which stays open). A read that fails or
// brings nothing in time writes nothing; a failed write stops the answer.
vtr::Status handle_preview_conn(const fs::path& folder, int fd, std::uint16_t port, const PreviewTiming& timing = {});

// The content type of a served file by its extension, compared exactly.
std::string content_type_for(const fs::path& file);

}  // namespace vtr::workstation::ide
