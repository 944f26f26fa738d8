#pragma once
// The landing preview: a small static-file server on 127.0.0.1 for one venture folder, one per
// folder for the program's lifetime.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result/result.hpp"

namespace vtr::workstation::ide {

namespace fs = std::filesystem;

// A silent or stalled client must not hold the folder's only server for good.
struct PreviewTiming {
  std::chrono::milliseconds read_limit{2000};
  std::chrono::milliseconds write_limit{5000};
};

// "http://127.0.0.1:<port>/" of the folder's server, started at the first call. The error is
// the system's text.
vtr::Result<std::string> start_landing_preview(const fs::path& folder);

// Answers one request on the connected socket `fd` (which stays open). A failed read writes
// nothing; a failed write stops the answer.
vtr::Status handle_preview_conn(const fs::path& folder, int fd, std::uint16_t port, const PreviewTiming& timing = {});

// The content type of a served file by its extension, compared exactly.
std::string content_type_for(const fs::path& file);

}  // namespace vtr::workstation::ide
