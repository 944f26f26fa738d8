/*
 * Listens on a loopback TCP port and runs a script against each accepted connection, working on
 * plain sockets so that a test controls the bytes sent and the moment of closing. An acceptor
 * thread starts one worker thread per connection, and the worker passes a Connection to the script
 * and closes it afterwards. Waits for input go through wait_readable(), which also watches an
 * eventfd that the destructor signals. One mutex guards the request texts, the connection count
 * and the worker list.
 */
#include "tests/fakes/http/raw_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/http/http.hpp"

namespace vtr::fakes {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `fd` to become readable or the stop signal; -1 on stop or time-out.
int wait_readable(int fd, int stop_fd, Clock::time_point deadline) {
  // Recomputes the time left on each pass, so interrupted or capped polls do not extend the
  // deadline. With 2500 ms to go it polls for at most 1000, 1000 and then about 500 ms.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return -1;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // Stop wins when both are ready. Nobody reads the eventfd, so after one write it stays
    // readable and releases all the threads that poll it.
    if (fds[1].revents) return -1;
    // Hang-ups and errors count as readable too; the caller's next recv tells them apart from
    // data.
    if (fds[0].revents) return 0;
  }
}

// Returns 0 when the header is absent or has no digits. Searching with the leading line break
// keeps "X-Content-Length:" from matching.
std::size_t content_length(std::string_view head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto pos = lower.find("\r\ncontent-length:");
  if (pos == std::string::npos) return 0;
  // 17 is the length of the search text: 2 for the line break and 15 for "content-length:".
  pos += 17;
  while (pos < lower.size() && (lower[pos] == ' ' || lower[pos] == '\t')) ++pos;
  std::size_t n = 0;
  while (pos < lower.size() && lower[pos] >= '0' && lower[pos] <= '9') n = n * 10 + static_cast<std::size_t>(lower[pos++] - '0');
  return n;
}

}  // namespace

struct RawPeer::Impl {
  // All workers call this one object, possibly at the same time, so any state a script holds must
  // be thread-safe.
  Script script;
  int listen_fd = -1;
  int stop_fd = -1;
  int port = 0;
  std::thread acceptor;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::thread> workers;
  std::vector<std::string> requests;
  std::size_t accepted = 0;
};

// Returns whatever has arrived when the request is complete, the client closes, the time runs out
// or the peer stops. Each call adds one entry to the records, even an empty one.
std::string RawPeer::Connection::read_request(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string data;
  std::size_t head_end = std::string::npos;
  // No size is known until the head is complete, so the loop cannot end on length before that.
  std::size_t wanted = SIZE_MAX;
  char buf[4096];
  while (data.size() < wanted) {
    if (wait_readable(fd_, stop_fd_, deadline) != 0) break;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      // For "POST / HTTP/1.1" followed by "Content-Length: 9" the head ends at 15 + 2 + 17 = 34,
      // so 34 + 4 + 9 = 47 bytes are wanted. The extra 2 in substr keep the line break of the last
      // header.
      if (head_end != std::string::npos) wanted = head_end + 4 + content_length(data.substr(0, head_end + 2));
    }
  }
  {
    std::lock_guard lock(peer_->impl_->mutex);
    peer_->impl_->requests.push_back(data);
  }
  peer_->impl_->changed.notify_all();
  return data;
}

bool RawPeer::Connection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop goes on with the rest. Without
    // MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE and by default end the
    // test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawPeer::Connection::wait_for_close(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  char buf[4096];
  for (;;) {
    if (wait_readable(fd_, stop_fd_, deadline) != 0) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Data from the client is discarded. Zero is an orderly close and a negative result an error
    // such as a reset; both count as closed.
    if (n <= 0) return true;
  }
}

void RawPeer::Connection::stall() { wait_for_close(std::chrono::hours(1)); }

void RawPeer::Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close() do nothing. The worker closes after the script, which may have closed
  // already, and by then the number could belong to another thread's socket.
  fd_ = -1;
}

RawPeer::RawPeer(Script script) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  impl_->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->stop_fd < 0 || impl_->listen_fd < 0) throw std::runtime_error("raw peer: no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname below reads back the choice, before the thread
  // starts.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 16) != 0 ||
      ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("raw peer: could not listen on 127.0.0.1");
  impl_->port = ntohs(addr.sin_port);

  impl_->acceptor = std::thread([this] {
    for (;;) {
      if (wait_readable(impl_->listen_fd, impl_->stop_fd, Clock::now() + std::chrono::hours(1)) != 0) return;
      int fd = ::accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept, say for a client that has already gone, does not end the loop.
      if (fd < 0) continue;
      std::lock_guard lock(impl_->mutex);
      // Counted before the script starts, so wait_for_connections() does not depend on anything
      // being read.
      ++impl_->accepted;
      impl_->changed.notify_all();
      impl_->workers.emplace_back([this, fd] {
        Connection c(fd, impl_->stop_fd, this);
        impl_->script(c);
        c.close();
      });
    }
  });
}

RawPeer::~RawPeer() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->stop_fd, &one, sizeof one);
  // The acceptor goes first: once it has ended, no worker can be added to the list taken below.
  impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    // The threads are joined without the mutex, because a worker still in read_request() needs it
    // to store its text. The descriptors are closed last, as workers poll the eventfd until they
    // end.
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.join();
  ::close(impl_->listen_fd);
  ::close(impl_->stop_fd);
}

std::uint16_t RawPeer::port() const { return static_cast<std::uint16_t>(impl_->port); }
std::string RawPeer::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::string RawPeer::url(std::string_view path_and_query) const { return origin() + std::string(path_and_query); }

std::vector<std::string> RawPeer::raw_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t RawPeer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

bool RawPeer::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->accepted >= count; });
}

RawPeer::Script RawPeer::close_at_once() {
  return [](Connection& c) { c.close(); };
}

RawPeer::Script RawPeer::close_after_request() {
  // The worker closes the connection when the script returns.
  return [](Connection& c) { c.read_request(); };
}

RawPeer::Script RawPeer::stall_after_request() {
  return [](Connection& c) {
    c.read_request();
    c.stall();
  };
}

RawPeer::Script RawPeer::answer(std::string bytes) {
  return [bytes = std::move(bytes)](Connection& c) {
    c.read_request();
    c.write(bytes);
  };
}

RawPeer::Script RawPeer::answer_each(std::vector<std::string> answers) {
  // std::function needs a copyable callable and an atomic is not one; the shared pointer also
  // makes all copies of the script use the same counter.
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return [answers = std::move(answers), next](Connection& c) {
    // The number is taken before reading, so it follows the order in which scripts start. With two
    // answers, connections 0, 1, 2 get the first, second and second; an empty list writes nothing.
    const std::size_t n = next->fetch_add(1);
    c.read_request();
    if (!answers.empty()) c.write(answers[std::min(n, answers.size() - 1)]);
  };
}

RawPeer::Script RawPeer::answer_then_stall(std::string bytes) {
  return [bytes = std::move(bytes)](Connection& c) {
    c.read_request();
    c.write(bytes);
    c.stall();
  };
}

std::string raw_response(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body) {
  std::string out = "HTTP/1.1 " + vtr::http::status_line(status) + "\r\n";
  bool has_length = false;
  for (const auto& [n, v] : headers) {
    std::string lower = n;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A given length is sent as it stands, even if wrong: "10" with the body "abc" promises 7
    // bytes that never come.
    if (lower == "content-length") has_length = true;
    out += n + ": " + v + "\r\n";
  }
  if (!has_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace vtr::fakes
