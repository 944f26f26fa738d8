#include "platform/webview/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/files/files.hpp"
#include "common/json/json.hpp"
#include "common/process/process.hpp"
#include "platform/webview/unix_socket.hpp"

namespace webview {

using namespace std::chrono_literals;

namespace {

constexpr auto kLockRetry = 20ms;
// A later launch writes its line as it connects, so a short wait is plenty; the connections
// are served side by side, so that idle ones cannot keep a real launch waiting.
constexpr auto kLineWait = 5s;
constexpr std::size_t kMaxLine = 1 << 20;
constexpr std::size_t kMaxPending = 16;
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

std::string unanswered_text(std::chrono::milliseconds wait, const std::string& detail = {}) {
  return "another instance of the program is running but did not take this launch" +
         (detail.empty() ? " within " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " s"
                         : ": " + detail);
}

std::string home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir && *pw.pw_dir == '/')
    return pw.pw_dir;
  return {};
}

}  // namespace

// Counts the launches taken whose slots still live; the listener sleeps on `fd` while the
// count is at its limit, and each freed slot wakes it.
struct SingleInstance::Gate {
  std::atomic<std::size_t> taken{0};
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Gate() {
    if (fd >= 0) ::close(fd);
  }
  void free_one() {
    taken.fetch_sub(1);
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
};

vtr::Result<std::string> SingleInstance::default_path(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') return std::string(runtime) + "/" + identifier + ".instance";
  // Not a shared folder such as /tmp: another user could take the name there first, and a
  // place that depends on what others did would let two launches of this user miss each other.
  std::string cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') cache = xdg;
  else if (std::string home = home_folder(); !home.empty()) cache = home + "/.cache";
  else return vtr::err("no home folder to keep the instance socket in");
  // A folder of its own: the one named after the program alone may hold the web view's cache.
  std::string dir = cache + "/" + identifier + ".instance";
  std::string path = dir + "/socket";
  if (path.size() > kMaxSocketPath)
    return vtr::err("the instance socket path " + path + " is longer than a Unix socket allows (" +
                    std::to_string(kMaxSocketPath) + " bytes)");
  if (auto made = vtr::files::create_private_dirs(dir); !made) return vtr::err(made.error());
  // A folder others could enter may hold a socket of theirs, to which this launch would hand
  // its sign-in link; closing it now would not remove that.
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return vtr::err("refusing to use " + dir + ": not a private folder of this user");
  return path;
}

vtr::Result<SingleInstance::Outcome> SingleInstance::acquire(const std::string& socket_path, const SecondLaunch& self,
                                                             Handler handler, const Limits& limits) {
  // The lock makes "nobody answers, so I listen" one step across simultaneous launches.
  std::string lock_path = socket_path + ".lock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return vtr::err("cannot open " + lock_path + ": " + vtr::process::os_error_text(errno));
  struct Unlock {
    int fd;
    void now() {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    ~Unlock() { now(); }
  } unlock{lock};
  // Another launch holds it only for a moment; one that holds it longer is stuck, and this
  // launch cannot tell whether an instance runs behind it.
  const auto lock_deadline = std::chrono::steady_clock::now() + limits.answer_wait;
  while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return vtr::err("cannot lock " + lock_path + ": " + vtr::process::os_error_text(errno));
    if (std::chrono::steady_clock::now() >= lock_deadline) return Outcome{false, nullptr, unanswered_text(limits.answer_wait)};
    std::this_thread::sleep_for(kLockRetry);
  }

  bool busy = false;
  auto fd = detail::connect_unix_within(socket_path, limits.answer_wait, busy);
  // A listener too busy to take the connection is still there: taking its place would make two.
  if (busy) return Outcome{false, nullptr, unanswered_text(limits.answer_wait)};
  if (fd) {
    // Connected, so the instance is there; nothing left for the lock to keep apart.
    unlock.now();
    // Where others may write, another user can listen at this place first; the launch's
    // arguments (a sign-in link among them) are handed to nobody but this user.
    if (!detail::peer_is_same_user(*fd)) {
      ::close(*fd);
      return vtr::err("refusing to hand this launch to " + socket_path + ": another user listens there");
    }
    nlohmann::json msg = {{"args", self.args}, {"cwd", self.cwd}};
    std::string line = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    auto sent = detail::write_all(*fd, line);
    std::string buffer;
    auto ack = sent ? detail::read_line(*fd, buffer, 64, limits.answer_wait) : std::nullopt;
    ::close(*fd);
    if (ack && *ack == "ok") return Outcome{true, nullptr, {}};
    // Something listens there, so starting as a second instance would share its data.
    return Outcome{false, nullptr, unanswered_text(limits.answer_wait, sent ? std::string() : sent.error())};
  }

  auto listening = detail::listen_unix(socket_path);
  if (!listening) return vtr::err(listening.error());
  std::unique_ptr<SingleInstance> si(new SingleInstance());
  si->path_ = socket_path;
  si->listen_fd_ = *listening;
  si->handler_ = std::move(handler);
  si->limits_ = limits;
  si->gate_ = std::make_shared<Gate>();
  if (si->gate_->fd < 0) return vtr::err("eventfd: " + vtr::process::os_error_text(errno));
  if (::pipe2(si->wake_, O_CLOEXEC) != 0) return vtr::err("pipe: " + vtr::process::os_error_text(errno));
  si->thread_ = std::thread([p = si.get()] { p->serve(); });
  return Outcome{false, std::move(si), {}};
}

namespace {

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
  struct Place {
    explicit Place(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { gate->free_one(); }
    std::shared_ptr<Gate> gate;
  };
  std::deque<Pending> pending;  // oldest first, so each has the earliest deadline of those after it
  auto room = [&] { return gate_->taken.load() < limits_.max_taken; };
  for (;;) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}, {gate_->fd, POLLIN, 0}};
    // Without room a line stays in its sender's socket; a hang-up is reported all the same.
    const short want = room() ? POLLIN : 0;
    for (const auto& p : pending) fds.push_back({p.fd, want, 0});
    auto now = std::chrono::steady_clock::now();
    int wait = -1;
    if (!pending.empty())
      wait = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(pending.front().deadline - now).count() + 1));
    if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    if (fds[2].revents) {
      std::uint64_t n;
      (void)!::read(gate_->fd, &n, sizeof n);
    }
    now = std::chrono::steady_clock::now();
    std::deque<Pending> kept;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      Pending& p = pending[i];
      const short ready = fds[i + 3].revents;
      bool done;
      if ((ready & POLLIN) && room()) {
        char buf[65536];
        ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
        const bool again = n < 0 && (errno == EINTR || errno == EAGAIN);
        if (n > 0) p.buffer.append(buf, static_cast<std::size_t>(n));
        std::size_t nl = p.buffer.find('\n');
        // Ends at a line, the end of the stream, an error or a line too long to be a launch.
        done = !again && !(nl == std::string::npos && n > 0 && p.buffer.size() <= kMaxLine);
        std::optional<SecondLaunch> launch;
        if (done && nl != std::string::npos && nl <= kMaxLine)
          launch = read_launch(std::string_view(p.buffer).substr(0, nl));
        // A launch that gave up waiting has told its user so; it is not carried out behind them.
        if (launch && detail::write_all(p.fd, "ok\n")) {
          gate_->taken.fetch_add(1);
          Slot slot = std::make_shared<Place>(gate_);
          if (handler_) handler_(std::move(*launch), std::move(slot));
        }
      } else {
        done = (ready & (POLLHUP | POLLERR)) || now >= p.deadline;
      }
      if (done) ::close(p.fd);
      else kept.push_back(std::move(p));
    }
    pending = std::move(kept);
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0 && !detail::peer_is_same_user(c)) {
        ::close(c);
      } else if (c >= 0) {
        if (pending.size() >= kMaxPending) {  // the oldest
          ::close(pending.front().fd);
          pending.pop_front();
        }
        pending.push_back({c, {}, now + kLineWait});
      }
    }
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
