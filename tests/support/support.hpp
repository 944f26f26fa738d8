#pragma once
// Small helpers shared by tests: a scratch folder removed at the end, whole-file reads and
// writes, a loopback connection, and polling for a condition that another thread or process
// makes true.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vtr::test {

// A fresh private folder (mode 0700) under the system's temporary folder, removed with
// everything in it when the object goes. Throws when it cannot be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vtr-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes `text` to `name` inside the folder (parents created) and gives the file `mode`.
  std::filesystem::path write(std::string_view name, std::string_view text, mode_t mode = 0644) const;

 private:
  std::filesystem::path path_;
};

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// A TCP connection to 127.0.0.1:`port`, its descriptor; -1 when it could not be made (or, for a
// blocking one, when the connect failed). A
// receive buffer of `receive_buffer` bytes (0: the system's), set before the connect, makes a
// server's sends stall after a few kilobytes; a non-blocking one returns before the connect ends.
struct LoopbackOptions {
  int receive_buffer = 0;
  bool nonblocking = false;
};
int connect_loopback(std::uint16_t port, LoopbackOptions options = {});

// Whether the process runs: it exists and is not a zombie.
bool alive(int pid);
// Replaces the file with `text`; throws when it cannot be written.
void write_file(const std::filesystem::path& path, std::string_view text);

// NAME=VALUE pairs of a running process's environment, in its order; empty when it cannot be read.
std::vector<std::pair<std::string, std::string>> environ_in_order(int pid);
// The same by name.
std::map<std::string, std::string> environ_of(int pid);

// Polls `cond` every `poll` until it holds (true) or `limit` passes (false, after one last
// look), so a test fails instead of hanging. The default bound is meant for a loaded machine:
// a wait that holds ends at once.
template <class F>
bool wait_until(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return static_cast<bool>(cond());
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// A parametrised case's name made of its words: letters and digits kept, each other run of
// bytes one '_'. Names made so read the same in every build and are valid test names.
inline std::string case_name(std::initializer_list<std::string_view> words) {
  std::string out;
  bool gap = false;
  for (std::string_view w : words) {
    gap = gap || !out.empty();
    for (char ch : w) {
      const unsigned char c = static_cast<unsigned char>(ch);
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        if (gap && !out.empty()) out += '_';
        out += ch;
        gap = false;
      } else {
        gap = true;
      }
    }
  }
  return out.empty() ? "empty" : out;
}

}  // namespace vtr::test
