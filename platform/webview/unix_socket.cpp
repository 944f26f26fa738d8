/*
 * Opens, accepts, reads and writes Unix stream sockets that carry lines of text. A listener from
 * listen_unix is polled together with a wake descriptor, and a client connects with or without a
 * time limit. Descriptors are plain ints that the caller must close; when opening fails, the
 * function closes its own socket before it returns the error.
 */
#include "platform/webview/unix_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/process/process.hpp"

namespace webview::detail {
namespace {
// The path must leave room for a closing null, which the zeroed struct supplies: with the 108
// bytes of sun_path on Linux, 107 characters fit.
vtr::Result<sockaddr_un> address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return vtr::err("socket path is empty or too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}
}  // namespace

vtr::Result<int> listen_unix(const std::string& path) {
  auto addr = address(path);
  if (!addr) return vtr::err(addr.error());
  struct stat st;
  // lstat does not follow links, so a symbolic link at the path counts as not a socket and is left
  // alone.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return vtr::err("refusing to replace " + path + ": not a socket");
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return vtr::err("socket: " + vtr::process::os_error_text(errno));
  // The umask is process-wide, so it is not touched here; every peer is checked by its
  // credentials anyway, and the mode below only narrows who can even connect.
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr);
  // Kept at once, since chmod and close may overwrite errno.
  int e = errno;
  if (rc == 0) ::chmod(path.c_str(), 0600);
  if (rc != 0 || ::listen(fd, 16) != 0) {
    if (rc == 0) e = errno;
    ::close(fd);
    return vtr::err("cannot listen on " + path + ": " + vtr::process::os_error_text(e));
  }
  return fd;
}

vtr::Result<int> connect_unix(const std::string& path) {
  auto addr = address(path);
  if (!addr) return vtr::err(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return vtr::err("socket: " + vtr::process::os_error_text(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
    int e = errno;
    ::close(fd);
    return vtr::err("cannot connect to " + path + ": " + vtr::process::os_error_text(e));
  }
  return fd;
}

vtr::Result<int> connect_unix_within(const std::string& path, std::chrono::milliseconds timeout, bool& busy) {
  busy = false;
  auto addr = address(path);
  if (!addr) return vtr::err(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return vtr::err("socket: " + vtr::process::os_error_text(errno));
  // A blocking connect to a full queue waits for room as long as the send time-out allows.
  timeval tv{};
  // At least 1 ms, because a zero send time-out means no limit. 1500 ms becomes 1 s and 500000
  // microseconds. The limit stays on the socket, so later sends on it are bounded too.
  tv.tv_sec = static_cast<time_t>(std::max<std::int64_t>(timeout.count(), 1) / 1000);
  tv.tv_usec = static_cast<suseconds_t>(std::max<std::int64_t>(timeout.count(), 1) % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  while ((rc = ::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    // A queue that stays full ends in EAGAIN; a refused connection or an absent path leaves busy
    // false.
    busy = e == EAGAIN || e == ETIMEDOUT;
    return vtr::err("cannot connect to " + path + ": " + vtr::process::os_error_text(e));
  }
  return fd;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// Bytes read past the newline stay in buffer, so the caller must pass the same buffer again for
// the next line of this socket.
std::optional<std::string> read_line(int fd, std::string& buffer, std::size_t max_bytes,
                                     std::optional<std::chrono::milliseconds> timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  for (;;) {
    auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    if (buffer.size() > max_bytes) return std::nullopt;
    if (timeout) {
      // Counted from one fixed deadline, so a sender that trickles bytes cannot stretch the wait.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return std::nullopt;
    }
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(buf, static_cast<std::size_t>(n));
  }
}

vtr::Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE. send may take only
    // part of the data, and the loop goes on with the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return vtr::err("write: " + vtr::process::os_error_text(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

int accept_until_woken(int listen_fd, int wake_fd) {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Looked at first, so a wake wins over connections still queued. The wake byte is not read
    // here, so the descriptor stays readable.
    if (fds[1].revents) return -1;
    int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return c;
  }
}

}  // namespace webview::detail
