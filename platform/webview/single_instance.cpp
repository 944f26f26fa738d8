#include "platform/webview/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/process/process.hpp"
#include "platform/webview/unix_socket.hpp"

namespace webview {

using namespace std::chrono_literals;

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
    auto ack = sent ? detail::read_line(*fd, buffer, 64, 10s) : std::nullopt;
    ::close(*fd);
    if (!sent) return vtr::err("cannot reach the running instance: " + sent.error());
    if (!ack || *ack != "ok") return vtr::err("the running instance did not take the launch");
    return Outcome{true, nullptr};
  }

  auto fd = detail::listen_unix(socket_path);
  if (!fd) return vtr::err(fd.error());
  std::unique_ptr<SingleInstance> si(new SingleInstance());
  si->path_ = socket_path;
  si->listen_fd_ = *fd;
  si->handler_ = std::move(handler);
  if (::pipe2(si->wake_, O_CLOEXEC) != 0) return vtr::err("pipe: " + vtr::process::os_error_text(errno));
  si->thread_ = std::thread([p = si.get()] { p->serve(); });
  return Outcome{false, std::move(si)};
}

void SingleInstance::serve() {
  for (;;) {
    int c = detail::accept_until_woken(listen_fd_, wake_[0]);
    if (c < 0) return;
    std::string buffer;
    std::optional<std::string> line;
    if (detail::peer_is_same_user(c)) line = detail::read_line(c, buffer, 1 << 20, 5s);
    std::optional<SecondLaunch> launch;
    if (line) {
      auto j = nlohmann::json::parse(*line, nullptr, false);
      if (j.is_object() && j.contains("args") && j["args"].is_array() && j.value("cwd", nlohmann::json()).is_string()) {
        SecondLaunch l;
        l.cwd = j["cwd"].get<std::string>();
        bool ok = true;
        for (const auto& a : j["args"]) {
          if (!a.is_string()) ok = false;
          else l.args.push_back(a.get<std::string>());
        }
        if (ok) launch = std::move(l);
      }
    }
    if (launch) (void)detail::write_all(c, "ok\n");
    ::close(c);
    if (launch && handler_) handler_(std::move(*launch));
  }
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
