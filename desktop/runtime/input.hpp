#pragma once
// The input side of a session: a write end that never blocks its caller. What the descriptor
// takes at once is written in the call; the rest waits in order, bounded, for the session's own
// writer thread.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/process/process.hpp"
#include "common/result/result.hpp"

namespace vtr::sessions {

inline constexpr std::size_t kInputLimit = 1024 * 1024;
inline constexpr const char* kInputFullText = "session input is full";

class SessionInput {
 public:
  // Takes the descriptor (made non-blocking) and starts the writer thread named `thread_name`.
  static std::shared_ptr<SessionInput> start(process::Fd fd, const std::string& thread_name,
                                             std::size_t limit = kInputLimit);
  SessionInput(const SessionInput&) = delete;
  SessionInput& operator=(const SessionInput&) = delete;

  // Writes or queues all of `data`; refused whole when the waiting bytes would pass the limit.
  // An error met in the background answers the next call.
  vtr::Status write(std::string_view data);
  // Drops what waits and lets the writer thread end; the descriptor closes with it.
  void close();

 private:
  struct Private {};

 public:
  SessionInput(Private, process::Fd fd, std::size_t limit) : fd_(std::move(fd)), limit_(limit) {}

 private:
  void drain();

  std::mutex mu_;
  std::condition_variable wake_;
  process::Fd fd_;
  std::size_t limit_;
  std::string pending_;
  std::optional<std::string> error_;
  bool closed_ = false;
};

}  // namespace vtr::sessions
