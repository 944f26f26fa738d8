#include "runtime/work_orders/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace vtr::work_orders {
namespace {

double boot_time() {
  static const double btime = [] {
    std::ifstream in("/proc/stat");
    std::string key;
    double value = 0;
    while (in >> key) {
      if (key == "btime") {
        in >> value;
        break;
      }
      in.ignore(1 << 20, '\n');
    }
    return value;
  }();
  return btime;
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (!dir) return pids;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return pids;
}

}  // namespace

ProcRead read_proc_stat(pid_t pid, ProcStat& out) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ESRCH ? ProcRead::gone : ProcRead::unreadable;
  char buf[4096];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  int read_errno = errno;
  ::close(fd);
  if (n < 0) return read_errno == ESRCH ? ProcRead::gone : ProcRead::unreadable;
  if (n == 0) return ProcRead::gone;
  std::string text(buf, static_cast<std::size_t>(n));
  // The command name may hold ")" and blanks; the fields resume after the last one.
  auto close = text.rfind(')');
  if (close == std::string::npos) return ProcRead::unreadable;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  std::vector<std::string> f;
  while (fields >> field) f.push_back(field);
  // state(3) ppid(4) ... starttime(22): indices from the field after the name.
  if (f.size() < 20) return ProcRead::unreadable;
  out.state = f[0].empty() ? '?' : f[0][0];
  out.ppid = static_cast<pid_t>(std::strtol(f[1].c_str(), nullptr, 10));
  out.pgrp = static_cast<pid_t>(std::strtol(f[2].c_str(), nullptr, 10));
  out.start_ticks = std::strtoull(f[19].c_str(), nullptr, 10);
  return ProcRead::ok;
}

namespace {

// Every process that could be read, by pid; `complete` turns false when one could not.
std::map<pid_t, ProcStat> proc_table(bool* complete) {
  std::map<pid_t, ProcStat> table;
  for (pid_t pid : all_pids()) {
    ProcStat st;
    switch (read_proc_stat(pid, st)) {
      case ProcRead::ok:
        table[pid] = st;
        break;
      case ProcRead::gone:  // ended before it could be read: no gap
        break;
      case ProcRead::unreadable:
        if (complete) *complete = false;
        break;
    }
  }
  return table;
}

// The descendants of `root` in `table`.
std::vector<pid_t> descendants(pid_t root, const std::map<pid_t, ProcStat>& table) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& [pid, st] : table) children.emplace(st.ppid, pid);
  std::vector<pid_t> out, frontier{root};
  while (!frontier.empty()) {
    pid_t parent = frontier.back();
    frontier.pop_back();
    auto [lo, hi] = children.equal_range(parent);
    for (auto it = lo; it != hi; ++it) {
      out.push_back(it->second);
      frontier.push_back(it->second);
    }
  }
  return out;
}

}  // namespace

std::uint64_t private_resident_bytes(pid_t root) {
  auto table = proc_table(nullptr);
  std::vector<pid_t> tree = descendants(root, table);
  tree.push_back(root);
  std::uint64_t total = 0;
  for (pid_t pid : tree) {
    // Shared memory counts with every process that maps it: a bound that errs on the safe side.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("RssAnon:", 0) == 0 || line.rfind("RssShmem:", 0) == 0)
        total += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10) * 1024;
  }
  return total;
}

void become_child_subreaper() { (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

OwnedProcesses::OwnedProcesses(pid_t owner) : owner_(owner ? owner : ::getpid()) {
  for (const auto& [key, stat] : walk()) baseline_.insert(key);
  complete_ = true;
}

std::map<OwnedProcesses::Key, ProcStat> OwnedProcesses::walk() {
  auto table = proc_table(&complete_);
  std::map<Key, ProcStat> out;
  for (pid_t pid : descendants(owner_, table)) out[{pid, table[pid].start_ticks}] = table[pid];
  return out;
}

void OwnedProcesses::capture() {
  for (const auto& [key, stat] : walk()) {
    if (baseline_.count(key)) continue;
    // Seen once under another parent, it is no child we started ourselves.
    observed_[key].reparented |= stat.ppid != owner_;
  }
}

bool OwnedProcesses::exited(const Key& key, const Seen& seen, const ProcStat& st) {
  if (st.state != 'Z' && st.state != 'X') return false;
  if (st.ppid != owner_) return true;
  // The owner's own spawns lead a group or stay in the owner's; a process of another group
  // reached the owner as an orphan (a double fork, say) and nobody else will reap it.
  ProcStat owner;
  bool foreign_group = read_proc_stat(owner_, owner) == ProcRead::ok && st.pgrp != key.first && st.pgrp != owner.pgrp;
  // A zombie keeps its pid until reaped, so the pid read is still this process.
  if (seen.reparented || foreign_group) (void)::waitpid(key.first, nullptr, WNOHANG);
  return true;
}

bool OwnedProcesses::stopped(std::chrono::milliseconds timeout) {
  capture();
  if (observed_.empty() || !complete_) return false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool alive = false;
    for (const auto& [key, seen] : observed_) {
      ProcStat st;
      ProcRead r = read_proc_stat(key.first, st);
      if (r == ProcRead::unreadable) return false;
      if (r == ProcRead::gone || st.start_ticks != key.second) continue;
      if (!exited(key, seen, st)) alive = true;
    }
    if (!alive) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void OwnedProcesses::reap() {
  for (const auto& [key, seen] : observed_) {
    ProcStat st;
    if (read_proc_stat(key.first, st) == ProcRead::ok && st.start_ticks == key.second) (void)exited(key, seen, st);
  }
}

nlohmann::ordered_json OwnedProcesses::receipt() const {
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [key, seen] : observed_)  // the map's order: pid, then start time
    list.push_back(nlohmann::ordered_json{{"pid", key.first},
                                          {"created_at", boot_time() + static_cast<double>(key.second) / ticks}});
  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  r["inventory_complete"] = complete_;
  r["processes"] = list;
  return r;
}

}  // namespace vtr::work_orders
