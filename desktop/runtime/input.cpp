/*
 * Passes input to a child without blocking the caller. write() sends straight to the descriptor
 * while nothing waits; what the descriptor does not take goes to pending_, which the drain()
 * thread empties as space appears. mu_ guards the state both share, and close() is the signal that
 * ends the thread.
 */
#include "desktop/runtime/input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "common/sync/thread.hpp"

namespace vtr::sessions {
namespace {

// Bytes written, 0 when the descriptor is full, or the system error.
vtr::Result<std::size_t> write_some(int fd, std::string_view data) {
  for (;;) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return vtr::err(process::os_error_text(errno));
  }
}

}  // namespace

std::shared_ptr<SessionInput> SessionInput::start(process::Fd fd, const std::string& thread_name, std::size_t limit) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  auto input = std::make_shared<SessionInput>(Private{}, std::move(fd), limit);
  // The thread holds a reference of its own, so dropping the others does not end it: close() must
  // be called.
  sync::spawn_thread(thread_name, [input] { input->drain(); }).detach();
  return input;
}

vtr::Status SessionInput::write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (error_) {
    std::string e = std::move(*error_);
    error_.reset();
    return vtr::err(std::move(e));
  }
  if (closed_) return vtr::err(process::os_error_text(EPIPE));
  // pending_ never exceeds limit_, so the subtraction cannot wrap. With a limit of 10 and 7 bytes
  // waiting, 4 more are refused and 3 fit.
  if (data.size() > limit_ - pending_.size()) return vtr::err(std::string(kInputFullText));
  if (data.empty()) return {};
  // Writing directly here would overtake the bytes already waiting.
  if (!pending_.empty()) {
    pending_.append(data);
    wake_.notify_one();
    return {};
  }
  auto n = write_some(fd_.get(), data);
  if (!n) return vtr::err(n.error());
  if (*n < data.size()) {
    pending_.assign(data.substr(*n));
    wake_.notify_one();
  }
  return {};
}

void SessionInput::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  pending_.clear();
  wake_.notify_one();
}

void SessionInput::drain() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return closed_ || !pending_.empty(); });
    if (closed_) break;
    // Usable without the lock, since drain() alone resets fd_, after its loop.
    const int fd = fd_.get();
    lock.unlock();
    // Bounded so that a close is noticed while the other side reads nothing.
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, 100);
    lock.lock();
    if (closed_) break;
    if (pending_.empty()) continue;
    auto n = write_some(fd, pending_);
    if (!n) {
      error_ = n.error();
      pending_.clear();
      continue;
    }
    pending_.erase(0, *n);
  }
  fd_.reset();
}

}  // namespace vtr::sessions
