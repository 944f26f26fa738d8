#include "desktop/workstation/preview.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "common/sync/thread.hpp"
#include "common/text/text.hpp"
#include "desktop/workstation/files.hpp"

namespace vtr::workstation::ide {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::uint16_t> ports;
};

Registry& preview_registry() {
  static Registry* reg = new Registry;  // outlives the accept threads at exit
  return *reg;
}

std::string address(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or the deadline passes; false then, with errno set.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

vtr::Status os_failure() { return vtr::err(text::os_error_text(errno)); }

vtr::Status send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && wait_for(fd, POLLOUT, deadline)) continue;
      return os_failure();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The file's first `size` bytes from the kernel's cache to the socket, never through memory of
// ours; a file cut short meanwhile ends the answer early.
vtr::Status send_file(int sock, int file, off_t size, Clock::time_point deadline) {
  off_t offset = 0;
  while (offset < size) {
    ssize_t n = ::sendfile(sock, file, &offset, static_cast<std::size_t>(size - offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && wait_for(sock, POLLOUT, deadline)) continue;
      return os_failure();
    }
    if (n == 0) return vtr::err(std::string("the file was cut short while it was sent"));
  }
  return {};
}

vtr::Status plain_answer(int fd, std::string_view status, std::string_view body, Clock::time_point deadline) {
  return send_all(fd,
                  "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body),
                  deadline);
}

vtr::Status not_found(int fd, Clock::time_point deadline) {
  return plain_answer(fd, "404 Not Found", "not found", deadline);
}

vtr::Status head_too_large(int fd, Clock::time_point deadline) {
  return plain_answer(fd, "431 Request Header Fields Too Large", "request head is too large", deadline);
}

// Where the head ends (after its blank line) within the bytes read, or npos.
std::size_t head_end(std::string_view bytes) {
  for (std::size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
    if (at + 1 < bytes.size() && bytes[at + 1] == '\n') return at + 2;
    if (at + 2 < bytes.size() && bytes[at + 1] == '\r' && bytes[at + 2] == '\n') return at + 3;
  }
  return std::string_view::npos;
}

enum class Head { complete, too_large, failed };

// Reads until the blank line that ends the head, the end of the stream or the read limit,
// whichever comes first; what came by then is the request.
Head read_head(int fd, std::string& out, Clock::time_point deadline) {
  char buf[4096];
  while (true) {
    if (!wait_for(fd, POLLIN, deadline)) return out.empty() ? Head::failed : Head::complete;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Head::failed;
    }
    if (n == 0) return Head::complete;
    const std::size_t scanned = out.size() > 2 ? out.size() - 2 : 0;
    out.append(buf, static_cast<std::size_t>(n));
    if (std::size_t end = head_end(std::string_view(out).substr(scanned)); end != std::string_view::npos) {
      if (scanned + end > kPreviewHeadLimit) return Head::too_large;
      out.resize(scanned + end);
      return Head::complete;
    }
    if (out.size() > kPreviewHeadLimit) return Head::too_large;
  }
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = s.find(sep, pos);
    out.push_back(s.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) return out;
    pos = at + 1;
  }
}

bool has_dot_component(std::string_view relative) {
  for (auto part : split(relative, '/'))
    if (part.starts_with('.')) return true;
  return false;
}

// The value of the request's Host header lines; none when there is none.
std::vector<std::string> host_values(std::string_view request) {
  std::vector<std::string> out;
  auto lines = split(request, '\n');
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!text::equals_ignore_ascii_case(text::trim_ascii(line.substr(0, colon)), "host")) continue;
    out.emplace_back(text::trim_ascii(line.substr(colon + 1)));
  }
  return out;
}

std::string target_of(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> words;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words.size() >= 2 ? std::string(words[1]) : "/";
}

// Closes after the answer. What the client sent beyond the head is read and dropped first, for
// a while: closing with it unread resets the connection, and the client may lose the answer.
void close_after_answer(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto until = Clock::now() + std::chrono::seconds(1);
  char buf[4096];
  while (wait_for(fd, POLLIN, until)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
  }
  ::close(fd);
}

// Connections in service, shared with the connection threads.
struct Slots {
  std::mutex mu;
  std::condition_variable freed;
  int busy = 0;
};

void accept_loop(fs::path folder, int listener, std::uint16_t port) {
  auto slots = std::make_shared<Slots>();
  auto release = [slots] {
    std::lock_guard lock(slots->mu);
    --slots->busy;
    slots->freed.notify_one();
  };
  while (true) {
    {
      std::unique_lock lock(slots->mu);
      slots->freed.wait(lock, [&] { return slots->busy < kPreviewConnections; });
      ++slots->busy;
    }
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      release();
      // Out of descriptors, say: wait a little rather than spin.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto served = sync::try_spawn_thread("preview-conn", [folder, fd, port, release] {
      (void)handle_preview_conn(folder, fd, port);
      close_after_answer(fd);
      release();
    });
    if (served) {
      served->detach();
    } else {
      ::close(fd);
      release();
    }
  }
}

}  // namespace

std::string content_type_for(const fs::path& file) {
  const std::string ext = file.extension().native();
  if (ext.empty() || !text::is_valid_utf8(ext)) return "application/octet-stream";
  // Never destroyed: connection threads may still ask while the program ends.
  static const auto& kTypes = *new std::map<std::string, std::string>{
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".svg", "image/svg+xml"},             {".webp", "image/webp"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

vtr::Status handle_preview_conn(const fs::path& folder, int fd, std::uint16_t port, const PreviewTiming& timing) {
  const auto started = Clock::now();
  const auto deadline = started + timing.exchange_limit;
  if (int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return os_failure();
  std::string raw;
  switch (read_head(fd, raw, std::min(deadline, started + timing.read_limit))) {
    case Head::failed:
      return vtr::err(text::os_error_text(errno));
    case Head::too_large:
      return head_too_large(fd, deadline);
    case Head::complete:
      break;
  }
  const std::string request = text::lossy_utf8(raw);

  // Only a page addressed to this server by its own name may read the folder: another host
  // name is a page of some other origin that found the port (DNS rebinding).
  const std::string own_host = "127.0.0.1:" + std::to_string(port);
  for (const auto& host : host_values(request))
    if (host != own_host) return not_found(fd, deadline);

  std::string path = target_of(request);
  path = path.substr(0, path.find('?'));
  path.erase(0, path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
  if (path.empty()) path = "index.html";
  // Dot-names (the repository, an agent's secrets, the marker) are never served.
  if (path.find("..") != std::string::npos || has_dot_component(path)) return not_found(fd, deadline);

  auto resolved = resolve_inside(folder, folder / path);
  if (!resolved || resolved->relative().empty() || has_dot_component(resolved->relative()))
    return not_found(fd, deadline);

  // A folder, a FIFO, a device or a file that cannot be opened is a file without content.
  struct stat st{};
  const int file = open_regular(resolved->file, false, st);
  const off_t size = file >= 0 ? st.st_size : 0;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type_for(resolved->file) +
                           "\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
  vtr::Status sent = send_all(fd, head, deadline);
  if (sent && file >= 0) sent = send_file(fd, file, size, deadline);
  if (file >= 0) ::close(file);
  return sent;
}

vtr::Result<std::string> start_landing_preview(const fs::path& folder) {
  const std::string key = text::lossy_utf8(folder.native());
  Registry& reg = preview_registry();
  {
    std::lock_guard lock(reg.mu);
    if (auto it = reg.ports.find(key); it != reg.ports.end()) return address(it->second);
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return vtr::err(text::os_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 128) != 0) {
    int e = errno;
    ::close(listener);
    return vtr::err(text::os_error_text(e));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(listener);
    return vtr::err(text::os_error_text(e));
  }
  const std::uint16_t port = ntohs(addr.sin_port);
  sync::spawn_thread("landing-preview", [folder, listener, port] { accept_loop(folder, listener, port); }).detach();
  {
    std::lock_guard lock(reg.mu);
    reg.ports[key] = port;
  }
  return address(port);
}

}  // namespace vtr::workstation::ide
