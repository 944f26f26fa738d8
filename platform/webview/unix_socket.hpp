#pragma once
// Small Unix-socket helpers shared by the single-instance listener and the test driver.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result/result.hpp"

namespace webview::detail {

vtr::Result<int> listen_unix(const std::string& path);  // removes a stale socket first
vtr::Result<int> connect_unix(const std::string& path);
// As connect_unix, waiting at most `timeout` while the listener's queue is full; `busy` tells
// a listener that is there but took no connection in time from one that is not there.
vtr::Result<int> connect_unix_within(const std::string& path, std::chrono::milliseconds timeout, bool& busy);
// True when the peer runs as this process's user.
bool peer_is_same_user(int fd);
// Reads up to "\n" (not included); nothing on EOF, time-out or when the line passes max_bytes.
std::optional<std::string> read_line(int fd, std::string& buffer, std::size_t max_bytes,
                                     std::optional<std::chrono::milliseconds> timeout = std::nullopt);
vtr::Status write_all(int fd, std::string_view data);
// Waits for the next connection on `listen_fd` (close-on-exec); -1 once `wake_fd` is readable or
// polling fails, which ends the caller's accept loop.
int accept_until_woken(int listen_fd, int wake_fd);

}  // namespace webview::detail
