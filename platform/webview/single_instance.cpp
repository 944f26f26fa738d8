#include "platform/webview/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/json/json.hpp"

#include "common/process/process.hpp"
#include "platform/webview/unix_socket.hpp"

namespace webview {

using namespace std::chrono_literals;

namespace {
constexpr auto kAnswerWait = 10s;
}  // namespace

vtr::Result<std::string> SingleInstance::default_path(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') return std::string(runtime) + "/" + identifier + ".instance";
  // Without a runtime folder, a folder of our own that nobody else can have prepared.
  std::string dir = "/tmp/" + identifier + "-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return vtr::err("cannot create " + dir + ": " + vtr::process::os_error_text(errno));
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0)
    return vtr::err("refusing to use " + dir + ": not a private folder of this user");
  return dir + "/instance";
}

vtr::Result<SingleInstance::Outcome> SingleInstance::acquire(const std::string& socket_path,
                                                             const SecondLaunch& self, Handler handler) {
  // The lock makes "nobody answers, so I listen" one step across simultaneous launches.
  std::string lock_path = socket_path + ".lock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return vtr::err("cannot open " + lock_path + ": " + vtr::process::os_error_text(errno));
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};

  if (auto fd = detail::connect_unix(socket_path)) {
    nlohmann::json msg = {{"args", self.args}, {"cwd", self.cwd}};
    std::string line = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    auto sent = detail::write_all(*fd, line);
    std::string buffer;
    auto ack = sent ? detail::read_line(*fd, buffer, 64, kAnswerWait) : std::nullopt;
    ::close(*fd);
    if (ack && *ack == "ok") return Outcome{true, nullptr, {}};
    // Something listens there, so starting as a second instance would share its data.
    return Outcome{false, nullptr, "another instance of the program is running but did not take this launch" +
                                       (sent ? " within " + std::to_string(kAnswerWait.count()) + " s" : ": " + sent.error())};
  }

  auto fd = detail::listen_unix(socket_path);
  if (!fd) return vtr::err(fd.error());
  std::unique_ptr<SingleInstance> si(new SingleInstance());
  si->path_ = socket_path;
  si->listen_fd_ = *fd;
  si->handler_ = std::move(handler);
  if (::pipe2(si->wake_, O_CLOEXEC) != 0) return vtr::err("pipe: " + vtr::process::os_error_text(errno));
  si->thread_ = std::thread([p = si.get()] { p->serve(); });
  return Outcome{false, std::move(si), {}};
}

namespace {

// A later launch writes its line as it connects, so a short wait is plenty; the connections
// are served side by side, so that idle ones cannot keep a real launch waiting.
constexpr auto kLineWait = 5s;
constexpr std::size_t kMaxLine = 1 << 20;
constexpr std::size_t kMaxPending = 16;

std::optional<SecondLaunch> read_launch(std::string_view line) {
  auto j = vtr::json::parse(line);
  if (!j || !j->is_object()) return std::nullopt;
  auto cwd = vtr::json::get_string(*j, "cwd");
  auto args = vtr::json::get_array(*j, "args");
  if (!cwd || !args) return std::nullopt;
  SecondLaunch l;
  l.cwd = std::move(*cwd);
  for (const auto& a : **args) {
    if (!a.is_string()) return std::nullopt;
    l.args.push_back(a.get<std::string>());
  }
  return l;
}

}  // namespace

void SingleInstance::serve() {
  struct Pending {
    int fd;
    std::string buffer;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<Pending> pending;
  auto drop = [&](std::size_t i) {
    ::close(pending[i].fd);
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
  };
  for (;;) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    auto now = std::chrono::steady_clock::now();
    int wait = -1;  // pending[0] has the earliest deadline: each is added with the same wait
    for (const auto& p : pending) fds.push_back({p.fd, POLLIN, 0});
    if (!pending.empty())
      wait = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(pending[0].deadline - now).count() + 1));
    if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    now = std::chrono::steady_clock::now();
    std::vector<SecondLaunch> launches;
    // Backwards, so that a dropped connection leaves the indices before it as they are.
    for (std::size_t i = pending.size(); i-- > 0;) {
      Pending& p = pending[i];
      short ready = fds[i + 2].revents;
      if (!ready) {
        if (now >= p.deadline) drop(i);
        continue;
      }
      char buf[65536];
      ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n > 0) p.buffer.append(buf, static_cast<std::size_t>(n));
      std::size_t nl = p.buffer.find('\n');
      if (nl == std::string::npos && n > 0 && p.buffer.size() <= kMaxLine) continue;
      std::optional<SecondLaunch> launch;
      if (nl != std::string::npos && nl <= kMaxLine) launch = read_launch(std::string_view(p.buffer).substr(0, nl));
      // A launch that gave up waiting has told its user so; it is not carried out behind them.
      if (launch && detail::write_all(p.fd, "ok\n")) launches.push_back(std::move(*launch));
      drop(i);
    }
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0 && !detail::peer_is_same_user(c)) {
        ::close(c);
      } else if (c >= 0) {
        if (pending.size() >= kMaxPending) drop(0);  // the oldest
        pending.push_back({c, {}, now + kLineWait});
      }
    }
    for (auto it = launches.rbegin(); it != launches.rend(); ++it)
      if (handler_) handler_(std::move(*it));
  }
  for (auto& p : pending) ::close(p.fd);
}

void SingleInstance::release() {
  if (thread_.joinable()) {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(path_.c_str());
  }
  for (int& w : wake_)
    if (w >= 0) {
      ::close(w);
      w = -1;
    }
}

SingleInstance::~SingleInstance() { release(); }

}  // namespace webview
