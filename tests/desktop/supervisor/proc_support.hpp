#pragma once
// What the supervisor tests read of other processes through /proc, and a port held for a test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/support.hpp"

namespace vtr::supervisor::testing {

inline std::vector<std::pair<std::string, std::string>> proc_environ(int pid) {
  return vtr::test::environ_in_order(pid);
}

struct ProcStat {
  char state = '?';
  int ppid = 0;
};

inline std::optional<ProcStat> proc_stat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  ProcStat st;
  rest >> st.state >> st.ppid;
  return st;
}

// Running (not a zombie).
inline bool alive(int pid) {
  auto st = proc_stat(pid);
  return st && st->state != 'Z' && st->state != 'X';
}

// Gone, or a zombie that its new parent (not this process) has yet to reap.
inline bool ended_elsewhere(int pid) {
  auto st = proc_stat(pid);
  return !st || ((st->state == 'Z' || st->state == 'X') && st->ppid != ::getpid());
}

inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Children of this process left as zombies.
inline std::vector<int> own_zombies() {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::stoi(name);
    auto st = proc_stat(pid);
    if (st && st->ppid == ::getpid() && st->state == 'Z') out.push_back(pid);
  }
  return out;
}

// A listening socket on 127.0.0.1 that never answers, for as long as it lives.
class HeldPort {
 public:
  explicit HeldPort(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

inline bool port_free(std::uint16_t port) { return HeldPort(port).ok(); }

}  // namespace vtr::supervisor::testing
