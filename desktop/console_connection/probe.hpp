#pragma once
// Asks once whether the console address answers with a usable web application, and records
// the latest answer in the data folder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/time/time.hpp"

namespace vtr::console_connection {

struct ConnectionReport {
  bool connected = false;
  std::string code;
  std::optional<std::uint16_t> http_status;

  bool operator==(const ConnectionReport&) const = default;
};

// {"connected","code","http_status"} in this order, the status null when absent: the page form.
nlohmann::ordered_json to_json(const ConnectionReport& report);
// The report a console that is not probed (local mode) counts as.
ConnectionReport local_report();

struct ProbeOptions {
  std::chrono::milliseconds timeout{8000};
  std::string ca_file;  // certificate authorities to trust instead of the system's (tests)
};

// Never fails: every outcome is a report. Blocks for up to the time-out.
ConnectionReport check(const std::string& console_url, const ProbeOptions& options = {});

// The bytes of connection-status.json: compact, keys sorted, no trailing newline.
std::string record_text(const ConnectionReport& report, std::optional<std::int64_t> checked_at);
// Writes connection-status.json into the folder (created when missing); failures are ignored.
void record(const ConnectionReport& report, const std::filesystem::path& data_dir,
            const time::Clock& clock = time::real_clock());

}  // namespace vtr::console_connection
