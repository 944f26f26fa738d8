#pragma once
// The crash_queue folder that both programs write their crash records into. Each program keeps
// its own record form; the folder's rules, and which names are records, are here.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result/result.hpp"

namespace vtr::crash_folder {

namespace fs = std::filesystem;

inline constexpr std::size_t kKeepRecords = 50;

// The names either program gives its records: "crash-<secs>-<uuid>.json" (the desktop) and
// "<kind>-<YYYYMMDDTHHMMSS>-<8 hex digits>.json" (the bridge).
bool is_record_name(std::string_view name);

// The open folder. The data folder may hold anything in its place, so every step goes through
// the descriptor of the folder itself and never follows a link.
class Folder {
 public:
  // Opens `queue`, made with its missing parents (the folder itself 0700) when absent, and sets
  // it to 0700. Anything but a real folder (a link, a file, a FIFO) is refused and left as it is.
  static vtr::Result<Folder> open(const fs::path& queue);

  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  const fs::path& path() const { return path_; }

  // Creates `name` in the folder exclusively (never over an existing name, never through a link)
  // with mode 0600 and writes `text` whole; a file whose write fails is removed again.
  vtr::Status write_new(const std::string& name, std::string_view text) const;

  // Keeps the newest kKeepRecords of the regular files with record names: the others are
  // unlinked, oldest modification first (stable over the listing order). Every failure is
  // ignored: an unreadable folder is left alone.
  void prune() const;

 private:
  Folder(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  fs::path path_;
};

}  // namespace vtr::crash_folder
