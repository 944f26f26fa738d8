#pragma once
// The processes a work order's run made: every descendant of this process that was not there
// when the tracker was made, so that the run can show all of them ended.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace vtr::work_orders {

// One read of /proc/PID/stat.
struct ProcStat {
  pid_t ppid = 0;
  pid_t pgrp = 0;
  char state = '?';
  unsigned long long start_ticks = 0;  // since boot
};
enum class ProcRead { ok, gone, unreadable };
ProcRead read_proc_stat(pid_t pid, ProcStat& out);

// Anonymous and shared memory that `root` and its descendants hold resident (file-backed pages
// aside), in bytes; those that cannot be read count nothing.
std::uint64_t private_resident_bytes(pid_t root);

// Orphans of our descendants come back to this process instead of init, so that Chromium's
// double-forked helpers stay countable (and reapable by pid).
void become_child_subreaper();

class OwnedProcesses {
 public:
  explicit OwnedProcesses(pid_t owner = 0);  // 0: this process

  void capture();
  // True only when something was observed, every walk was complete and every observed process
  // has ended within `timeout`. Nothing is killed; the baseline is never waited for.
  bool stopped(std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // Reaps the observed processes that were handed to the owner and have exited. Children that
  // the owner started itself stay for whoever holds them.
  void reap();
  // {"inventory_complete", "processes": [{"pid", "created_at"}]} sorted by pid, then time.
  nlohmann::ordered_json receipt() const;
  bool complete() const { return complete_; }

 private:
  using Key = std::pair<pid_t, unsigned long long>;
  struct Seen {
    bool reparented = false;  // once seen under another parent: not a child we started
  };
  // Whether it has exited; an orphan handed to the owner is reaped then.
  bool exited(const Key& key, const Seen& seen, const ProcStat& st);
  // Descendants of the owner now; false in `complete_` when one could not be read.
  std::map<Key, ProcStat> walk();

  pid_t owner_;
  std::set<Key> baseline_;
  std::map<Key, Seen> observed_;
  bool complete_ = true;
};

}  // namespace vtr::work_orders
