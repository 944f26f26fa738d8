#pragma once
// Clients of the landing preview for black-box cases: a reader that takes its answer at a set
// pace, and floods of readers that never read and of heads that never end. Each runs on one
// thread of its own that polls all its connections, so that a flood cannot starve the server of
// the machine.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/support.hpp"

namespace vtr::test {

// Clients that each send `request` once and then never read, on a receive buffer so small that
// the server's sends stall at once; each one the server drops connects again at once.
class StalledFlood {
 public:
  StalledFlood(std::uint16_t port, std::string request, int clients)
      : port_(port), request_(std::move(request)), clients_(clients), thread_([this] { run(); }) {}
  ~StalledFlood() {
    stop_ = true;
    thread_.join();
  }
  int sent() const { return sent_; }
  int dropped() const { return dropped_; }

 private:
  struct Client {
    int fd = -1;
    bool sent = false;
  };

  void open(Client& c) {
    c.fd = connect_loopback(port_, {.receive_buffer = 2048, .nonblocking = true});
    c.sent = false;
  }

  void run() {
    std::vector<Client> clients(static_cast<std::size_t>(clients_));
    for (auto& c : clients) open(c);
    std::vector<pollfd> fds(clients.size());
    while (!stop_) {
      for (std::size_t i = 0; i < clients.size(); ++i)
        fds[i] = {clients[i].fd, static_cast<short>(clients[i].sent ? POLLRDHUP : POLLOUT), 0};
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < clients.size(); ++i) {
        Client& c = clients[i];
        const short got = fds[i].revents;
        if (got & (POLLERR | POLLHUP | POLLRDHUP)) {
          ::close(c.fd);
          if (c.sent) ++dropped_;
          open(c);
        } else if (!c.sent && (got & POLLOUT)) {
          const auto n = ::send(c.fd, request_.data(), request_.size(), MSG_NOSIGNAL);
          c.sent = n == static_cast<ssize_t>(request_.size());
          if (c.sent) ++sent_;
        }
      }
    }
    for (auto& c : clients) ::close(c.fd);
  }

  const std::uint16_t port_;
  const std::string request_;
  const int clients_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0}, dropped_{0};
  std::thread thread_;
};

// One request whose answer is read at `rate` bytes a second (0: never read): at any moment the
// reader has taken what the server sent, but never more than the rate allows for the time since
// the request. A reader the machine held up catches up, so what it got is to be measured
// against the time that really passed.
class PacedReader {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::size_t rate = 0;
    int receive_buffer = 0;  // 0: the system's
  };

  PacedReader(std::uint16_t port, std::string request, Options options)
      : fd_(connect_loopback(port, {.receive_buffer = options.receive_buffer})),
        request_(std::move(request)),
        rate_(options.rate),
        thread_([this] { run(); }) {}
  ~PacedReader() {
    stop();
    if (fd_ >= 0) ::close(fd_);
  }

  // Ends the reading; the figures below hold still from then on.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool connected() const { return fd_ >= 0 && sent_; }
  std::size_t got() const { return got_; }
  // The first bytes of the answer (up to 4 KiB).
  std::string start() const {
    std::lock_guard lock(mu_);
    return start_;
  }
  // From the request to now, or to the stop or the server's close, whichever came first.
  Clock::duration elapsed() const {
    if (ended_ns_ >= 0) return std::chrono::nanoseconds(ended_ns_.load());
    return sent_ ? Clock::now() - asked_ : Clock::duration{};
  }
  // How long after the request the server closed or reset the connection, if it did.
  std::optional<Clock::duration> closed_after() const {
    if (closed_ns_ < 0) return std::nullopt;
    return std::chrono::nanoseconds(closed_ns_.load());
  }

 private:
  void run() {
    if (fd_ < 0) return;
    const bool sent =
        ::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request_.size());
    asked_ = Clock::now();
    sent_ = sent;
    std::vector<char> buf(256 * 1024);
    while (sent_ && !stop_) {
      const double allowed_total =
          static_cast<double>(rate_) * std::chrono::duration<double>(Clock::now() - asked_).count();
      const auto allowed = static_cast<std::size_t>(std::max(0.0, allowed_total - static_cast<double>(got_)));
      if (allowed > 0) {
        const ssize_t n = ::recv(fd_, buf.data(), std::min(allowed, buf.size()), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          closed_ns_ = since_asked();
          break;
        }
        if (n > 0) {
          std::lock_guard lock(mu_);
          if (start_.size() < 4096)
            start_.append(buf.data(), std::min(static_cast<std::size_t>(n), 4096 - start_.size()));
          got_ += static_cast<std::size_t>(n);
          continue;
        }
      }
      // A reset shows without reading; so does an end the reader has not reached yet.
      pollfd p{fd_, POLLRDHUP, 0};
      if (::poll(&p, 1, 10) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0) {
        closed_ns_ = since_asked();
        break;
      }
    }
    if (sent_) ended_ns_ = since_asked();
  }

  std::int64_t since_asked() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - asked_).count();
  }

  const int fd_;
  const std::string request_;
  const std::size_t rate_;
  std::atomic<bool> stop_{false}, sent_{false};
  Clock::time_point asked_;
  std::atomic<std::size_t> got_{0};
  std::atomic<std::int64_t> closed_ns_{-1}, ended_ns_{-1};
  mutable std::mutex mu_;
  std::string start_;
  std::thread thread_;
};

// Clients that send a request head one byte at a time, `gap` apart, and never end it. Either a
// number of `clients` that each connect again as soon as the server lets them go, or newcomers
// opened at `per_second` that each end when the server lets them go.
class EndlessHeads {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    int clients = 0;
    int per_second = 0;
    std::chrono::milliseconds gap{50};
  };

  EndlessHeads(std::uint16_t port, Options options) : port_(port), options_(options), thread_([this] { run(); }) {}
  ~EndlessHeads() {
    stop_ = true;
    thread_.join();
  }
  int opened() const { return opened_; }
  int let_go() const { return let_go_; }
  int open_now() const { return open_now_; }

 private:
  struct Client {
    int fd = -1;
    std::size_t next = 0;  // of the head's bytes
    Clock::time_point due;
  };

  static char head_byte(std::size_t i) {
    static const std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
    return i < start.size() ? start[i] : 'a';
  }

  bool open(Client& c, Clock::time_point now) {
    c.fd = connect_loopback(port_, {.nonblocking = true});
    c.next = 0;
    c.due = now;
    if (c.fd >= 0) ++opened_;
    return c.fd >= 0;
  }

  void run() {
    std::vector<Client> clients;
    const auto began = Clock::now();
    for (int i = 0; i < options_.clients; ++i)
      if (Client c; open(c, began)) clients.push_back(c);
    std::vector<pollfd> fds;
    int newcomers = 0;
    while (!stop_) {
      auto now = Clock::now();
      if (options_.per_second > 0) {
        const auto due = static_cast<int>(std::chrono::duration<double>(now - began).count() * options_.per_second);
        for (; newcomers < due; ++newcomers)
          if (Client c; open(c, now)) clients.push_back(c);
      }
      open_now_ = static_cast<int>(clients.size());
      auto wake = now + std::chrono::milliseconds(10);
      fds.resize(clients.size());
      for (std::size_t i = 0; i < clients.size(); ++i) {
        const bool send_due = clients[i].due <= now;
        fds[i] = {clients[i].fd, static_cast<short>(POLLRDHUP | (send_due ? POLLOUT : 0)), 0};
        if (!send_due) wake = std::min(wake, clients[i].due);
      }
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait))) < 0) continue;
      now = Clock::now();
      std::vector<Client> kept;
      kept.reserve(clients.size());
      for (std::size_t i = 0; i < clients.size(); ++i) {
        Client c = clients[i];
        const short got = fds[i].revents;
        if (got & (POLLERR | POLLHUP | POLLRDHUP)) {
          ::close(c.fd);
          ++let_go_;
          if (options_.clients > 0 && open(c, now)) kept.push_back(c);
          continue;
        }
        if ((got & POLLOUT) && c.due <= now) {
          const char b = head_byte(c.next);
          if (::send(c.fd, &b, 1, MSG_NOSIGNAL) == 1) ++c.next;
          c.due = now + options_.gap;
        }
        kept.push_back(c);
      }
      clients.swap(kept);
    }
    for (auto& c : clients) ::close(c.fd);
  }

  const std::uint16_t port_;
  const Options options_;
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0}, let_go_{0}, open_now_{0};
  std::thread thread_;
};

}  // namespace vtr::test
