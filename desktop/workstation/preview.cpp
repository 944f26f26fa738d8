#include "desktop/workstation/preview.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "common/sync/thread.hpp"
#include "common/text/text.hpp"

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

void set_limit(int fd, int option, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

vtr::Status send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return vtr::err(text::os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

vtr::Status not_found(int fd) {
  return send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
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

std::optional<std::string> real_path(const fs::path& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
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

void accept_loop(fs::path folder, int listener, std::uint16_t port) {
  while (true) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors, say: wait a little rather than spin.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    (void)handle_preview_conn(folder, fd, port);
    ::close(fd);
  }
}

}  // namespace

std::string content_type_for(const fs::path& file) {
  const std::string ext = file.extension().native();
  if (ext.empty() || !text::is_valid_utf8(ext)) return "application/octet-stream";
  static const std::map<std::string, std::string> kTypes = {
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
  set_limit(fd, SO_RCVTIMEO, timing.read_limit);
  set_limit(fd, SO_SNDTIMEO, timing.write_limit);
  char buf[4096];
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return vtr::err(text::os_error_text(errno));
  const std::string request = text::lossy_utf8(std::string_view(buf, static_cast<std::size_t>(n)));

  // Only a page addressed to this server by its own name may read the folder: another host
  // name is a page of some other origin that found the port (DNS rebinding).
  const std::string own_host = "127.0.0.1:" + std::to_string(port);
  for (const auto& host : host_values(request))
    if (host != own_host) return not_found(fd);

  std::string path = target_of(request);
  path = path.substr(0, path.find('?'));
  path.erase(0, path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
  if (path.empty()) path = "index.html";
  // Dot-names (the repository, an agent's secrets, the marker) are never served.
  if (path.find("..") != std::string::npos || has_dot_component(path)) return not_found(fd);

  auto root = real_path(folder);
  auto file = root ? real_path(folder / path) : std::nullopt;
  if (!root || !file) return not_found(fd);
  const std::string prefix = *root == "/" ? "/" : *root + "/";
  if (!file->starts_with(prefix) || has_dot_component(file->substr(prefix.size()))) return not_found(fd);

  std::string body;
  {
    std::ifstream in(*file, std::ios::binary);
    std::ostringstream ss;
    if (in && (ss << in.rdbuf()) && !in.bad()) body = ss.str();
  }
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type_for(*file) +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (auto sent = send_all(fd, head); !sent) return sent;
  return send_all(fd, body);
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
