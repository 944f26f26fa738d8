#pragma once
// The repository watch that reports what a coding agent writes into a venture folder, and the
// landing page's state for the console.
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result/result.hpp"
#include "desktop/workstation/ide_timing.hpp"
#include "platform/webview/app.hpp"

namespace vtr::workstation::ide {

namespace fs = std::filesystem;

struct Entry {
  std::string path;  // relative, "/" between components
  timespec mtime{};
};
using Snapshot = std::vector<Entry>;

// Tells whether anything below the watched folders changed since the last look. Where the
// system cannot watch (no inotify, too many folders, a lost event), every look says "changed".
class ChangeWatch {
 public:
  ChangeWatch();
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // A folder the walk lists, or a linked file (its target is watched).
  void add(const fs::path& p);
  // Waits `how_long`, noting every change that arrives meanwhile.
  void pause(std::chrono::milliseconds how_long);
  // Whether a walk is needed now; clears the note.
  bool take_changed();

 private:
  void drain();
  int fd_ = -1;
  bool usable_ = false;
  bool changed_ = true;
};

// Files up to four folders deep, without dot-names, "dist" and "node_modules".
void walk(const fs::path& root, const fs::path& dir, int depth, Snapshot& out, ChangeWatch* watch = nullptr);
Snapshot snapshot(const fs::path& folder, ChangeWatch* watch = nullptr);
// Entries of `next` that are new or changed against `prev`, in snapshot order.
std::vector<std::string> new_files(const Snapshot& prev, const Snapshot& next);

nlohmann::ordered_json progress(const std::string& text, const std::vector<std::string>& files, bool done,
                                const std::string& preview_url);

// The thread body: "ide-progress" events until the landing page is ready or the passes run out.
void watch_repo(webview::App app, fs::path folder, WatchTiming timing = watch_timing());

// {"html","files","idle_secs","ready","cwd","preview_url"}
vtr::Result<nlohmann::ordered_json> read_venture_landing(const fs::path& data_dir, const std::string& venture_id,
                                                          const std::optional<std::string>& folder_name,
                                                          const time::Clock& clock = time::real_clock());

}  // namespace vtr::workstation::ide
