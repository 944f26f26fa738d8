#pragma once
// Crash records and user reports in the data folder's crash_queue, which the desktop program's
// panic records share. Records never hold an account id or a token.
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/crash_folder/crash_folder.hpp"
#include "common/result/result.hpp"

namespace vtr::bridge::crash_report {

using Path = std::filesystem::path;

inline constexpr std::size_t kKeepRecords = crash_folder::kKeepRecords;

// The data folder of the records: VELTRANE_DATA_DIR when set, else data_root(create).
vtr::Result<Path> data_dir(std::optional<Path> given = std::nullopt);
vtr::Result<Path> queue_dir(std::optional<Path> dir = std::nullopt);
std::string app_version();
std::string os_label();
vtr::Result<std::string> install_id(std::optional<Path> dir = std::nullopt);
nlohmann::ordered_json load_prefs(std::optional<Path> dir = std::nullopt);
vtr::Result<nlohmann::ordered_json> save_prefs(bool include_account_id, std::optional<Path> dir = std::nullopt);
std::string collect_safe_logs(std::optional<Path> dir = std::nullopt, std::size_t limit = 32000);

struct PayloadArgs {
  std::string kind;
  std::string stack;
  std::optional<std::string> title, body, logs, contact;
  std::optional<bool> include_account_id;
  std::optional<std::string> occurred_at;
  std::optional<Path> data_dir;
};
vtr::Result<nlohmann::ordered_json> build_payload(const PayloadArgs& args);

vtr::Result<Path> enqueue(const nlohmann::ordered_json& record, std::optional<Path> dir = std::nullopt);
// Trace: the given text; else the given error's; else the error being handled.
vtr::Result<Path> enqueue_crash(std::exception_ptr error = nullptr, std::optional<std::string> trace = std::nullopt,
                                std::optional<Path> dir = std::nullopt);
vtr::Result<Path> enqueue_user_report(std::string_view title, std::string_view body,
                                      std::optional<std::string> contact = std::nullopt, bool attach_logs = false,
                                      std::optional<bool> include_account_id = std::nullopt,
                                      std::optional<Path> dir = std::nullopt);

// The frames of the calling thread, one per line.
std::string backtrace_text(int skip = 1);
// "<frames>\n<type>: <message>" for an error.
std::string format_error(std::exception_ptr error, std::string_view frames = {});

// Idempotent. Uncaught errors (std::terminate, and panics ending a thread) write a crash record
// first, then reach the hook that was in place before.
void install_exception_handlers();

// An error that carries the frames of the place where it was made.
class TracedError : public std::runtime_error {
 public:
  explicit TracedError(const std::string& what) : std::runtime_error(what), frames_(backtrace_text(2)) {}
  const std::string& frames() const noexcept { return frames_; }

 private:
  std::string frames_;
};

}  // namespace vtr::bridge::crash_report
