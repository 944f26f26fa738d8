/*
 * Loopback sockets, scratch folders, whole-file access and process queries for tests. The process
 * queries read /proc through read_file, which gives an empty string on failure, so a process that
 * vanishes midway yields false or an empty result, not an exception. Scratch files go through
 * write_file, which throws instead.
 */
#include "tests/support/support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace vtr::test {

int connect_loopback(std::uint16_t port, LoopbackOptions options) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (options.nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  if (options.receive_buffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof options.receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  // A non-blocking connect is still under way; its outcome shows on the first use.
  if (options.nonblocking && errno == EINPROGRESS) return fd;
  ::close(fd);
  return -1;
}


TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp fills in the X's inside tmpl itself, so tmpl names the real folder afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot create a scratch folder from " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view text, mode_t mode) const {
  std::filesystem::path p = path_ / name;
  std::filesystem::create_directories(p.parent_path());
  write_file(p, text);
  // chmod applies the mode exactly, whatever the umask.
  if (::chmod(p.c_str(), mode) != 0) throw std::runtime_error("cannot set the mode of " + p.string());
  return p;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // Reads to end of file without asking the size, since /proc files report zero.
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so a late failure such as a full disk shows in the check below.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

bool alive(int pid) {
  // Signal 0 only probes; a pid of zero or less would address process groups.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces or parentheses, so the last one counts: "42 (a) b) S 1" gives
  // index 8, state S at 10.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::vector<std::pair<std::string, std::string>> environ_in_order(int pid) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string raw = read_file("/proc/" + std::to_string(pid) + "/environ");
  for (std::size_t pos = 0; pos < raw.size();) {
    std::size_t end = raw.find('\0', pos);
    if (end == std::string::npos) end = raw.size();
    const std::string kv = raw.substr(pos, end - pos);
    const auto eq = kv.find('=');
    // Splits at the first '=': "A=b=c" gives A and "b=c"; without one, the whole entry is the
    // name.
    out.emplace_back(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
    pos = end + 1;
  }
  return out;
}

std::map<std::string, std::string> environ_of(int pid) {
  std::map<std::string, std::string> out;
  // For a repeated name the last value wins.
  for (auto& [name, value] : environ_in_order(pid)) out[name] = std::move(value);
  return out;
}

}  // namespace vtr::test
