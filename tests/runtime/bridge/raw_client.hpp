#pragma once
// A raw HTTP/1.1 client for the bridge's server tests: exact bytes out, answers read as text;
// over a Unix socket too, for the desktop's instance socket.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bridge_test {

using namespace std::chrono_literals;

// One client connection: whole writes, floods that stop once the server answers, and reads of
// one answer or of everything until the server closes.
class Raw {
 public:
  explicit Raw(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    open(AF_INET, addr);
  }
  // The same exchange over a Unix socket, for the other local servers that read lines of bytes.
  explicit Raw(const std::string& unix_path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", unix_path.c_str());
    open(AF_UNIX, addr);
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  bool ok() const { return fd_ >= 0; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sends `chunk` over and over up to `total` bytes; stops as soon as an answer arrives or the
  // connection breaks. Answers the bytes sent.
  std::size_t flood(std::string_view chunk, std::size_t total, std::chrono::milliseconds limit = 20s) {
    std::size_t sent = 0, at = 0;
    auto end = std::chrono::steady_clock::now() + limit;
    while (sent < total && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (p.revents & (POLLIN | POLLERR | POLLHUP)) break;
      std::size_t want = std::min(chunk.size() - at, total - sent);
      ssize_t n = ::send(fd_, chunk.data() + at, want, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
      at = (at + static_cast<std::size_t>(n)) % chunk.size();
    }
    return sent;
  }

  // Reads until `count` whole answers are in (headers and Content-Length body), the server
  // closes, or the time runs out.
  std::string read_answers(int count = 1, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (complete_answers() < count && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      in_.append(buf, static_cast<std::size_t>(n));
    }
    return in_;
  }

  // True when the server closed the connection within `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  template <class Address>
  void open(int family, const Address& addr) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  int complete_answers() const {
    int n = 0;
    std::size_t at = 0;
    while (true) {
      std::size_t end = in_.find("\r\n\r\n", at);
      if (end == std::string::npos) return n;
      std::string head = in_.substr(at, end - at);
      std::size_t length = 0;
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (auto cl = lower.find("content-length: "); cl != std::string::npos) length = std::stoul(lower.substr(cl + 16));
      if (in_.size() < end + 4 + length) return n;
      ++n;
      at = end + 4 + length;
    }
  }

  int fd_ = -1;
  std::string in_;
};

// "<status>" and, when the body carries one, " <code>": the refusal code, the route's code or
// the first validation problem's type.
inline std::string outcome(const std::string& answer) {
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return "no answer";
  std::string status = answer.substr(9, 3);
  std::size_t body_at = answer.find("\r\n\r\n");
  if (body_at == std::string::npos) return status;
  auto j = nlohmann::json::parse(answer.substr(body_at + 4), nullptr, false);
  if (!j.is_object()) return status;
  for (const char* p : {"/error/code", "/detail/error/code", "/detail/0/type"}) {
    nlohmann::json::json_pointer ptr(p);
    if (j.contains(ptr) && j[ptr].is_string()) return status + " " + j[ptr].get<std::string>();
  }
  return status;
}

inline std::string header_of(const std::string& answer, const std::string& name) {
  std::string lower = answer.substr(0, answer.find("\r\n\r\n"));
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  std::size_t at = lower.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return answer.substr(at, answer.find("\r\n", at) - at);
}

}  // namespace bridge_test
