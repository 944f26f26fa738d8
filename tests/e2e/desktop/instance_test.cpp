// One desktop per user through the built program: another user at the shared temporary folder
// first or at the instance's own place, instance places that cannot be had, a lock held by
// another process of the user, terminations as the instance is taken, a flood of launches from
// one and a launch with a link too long to be real.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/process/process.hpp"
#include "tests/drivers/desktop_launcher.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vtr::test::DesktopLauncher;
using vtr::test::read_file;
using webview::driver::Json;

const std::string kIdentifier = "com.veltrane.app";
const std::string kUnanswered =
    "another instance of the program is running but did not take this launch within 10 s; this launch ends";
// A launch that ends by itself does so within its own waits (10 s each); the rest is a loaded
// machine starting a program under the sanitizers.
constexpr auto kEndLimit = 90s;

// Runs the program in a mount namespace of its own whose /tmp is the machine's with
// `prepare` (shell commands; "$h" names this user's folder there) done in a layer on top, so
// that no case touches the /tmp that other runs share. The scratch folder `dir` and the X
// server's sockets are put back over their places in the layer: the program's files are seen
// from here, and a socket is reached only through its own file system.
std::vector<std::string> layered_tmp(const fs::path& dir, const std::string& prepare) {
  const std::string script =
      "exec 3<\"$0\"; x=/tmp/.X11-unix; [ -d $x ] && exec 4<$x; "
      "l=\"$0/layer\"; mkdir -p \"$l\" && mount -t tmpfs -o mode=0700 vtr-layer \"$l\" && "
      "mkdir \"$l/upper\" \"$l/work\" && h=\"$l/upper/" + kIdentifier + "-$(id -u)\" && { " + prepare + "; } && "
      "mount -t overlay vtr-tmp -o \"lowerdir=/tmp,upperdir=$l/upper,workdir=$l/work\" /tmp && "
      "mount --no-canonicalize --bind /proc/self/fd/3 \"$0\" && "
      "{ [ ! -d $x ] || mount --no-canonicalize --bind /proc/self/fd/4 $x; } || exit 90; "
      "exec 3<&- 4<&-; exec \"$@\"";
  return {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, dir.string()};
}

bool layers_available(const fs::path& dir) {
  if (::geteuid() != 0) return false;
  auto wrapper = layered_tmp(dir, "true");
  vtr::process::Command cmd(wrapper.front());
  cmd.args(std::vector<std::string>(wrapper.begin() + 1, wrapper.end())).arg("/bin/true");
  auto got = vtr::process::run_capture(cmd, std::chrono::seconds(60));
  return got && !got->timed_out && got->status.code == std::optional<int>(0);
}

class Instance : public ::testing::Test {
 protected:
  DesktopLauncher desk_{{.prefix = "vtr-instance"}};

  // Runs a launch to its end; its standard error goes to `err`. Nothing when it did not end.
  std::optional<vtr::process::ExitStatus> run_to_end(vtr::process::Command cmd, const fs::path& err) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << err;
    cmd.set_stderr(fd);
    auto child = vtr::process::spawn(cmd);
    ::close(fd);
    EXPECT_TRUE(child) << child.error();
    if (!child) return std::nullopt;
    auto st = child->wait_for(vtr::process::Clock::now() + kEndLimit);
    if (st && *st) return **st;
    vtr::process::terminate_group(*child);
    ADD_FAILURE() << "the launch did not end; it wrote:\n" << read_file(err);
    return std::nullopt;
  }

  bool launched(const std::vector<std::string>& args) {
    return vtr::test::wait_until(
        [&] {
          auto launches = desk_.client().request({{"op", "launches"}});
          if (!launches) return false;
          for (const auto& l : *launches)
            if (l["args"] == Json(args)) return true;
          return false;
        },
        30s, 20ms);
  }
};

// Another user who makes this user's folder in the shared /tmp first (their own private
// folder, or a link to one) does not turn later launches into second desktops.
TEST_F(Instance, AnotherUsersTemporaryFolderLeavesOneDesktop) {
  if (!layers_available(desk_.dir()))
    GTEST_SKIP() << "this machine gives no mount namespace with a layered /tmp of its own";
  struct Case {
    const char* name;
    std::string prepare;
  };
  const std::vector<Case> cases = {
      {"their private folder", "mkdir -m 0700 \"$h\" && chown 65534:65534 \"$h\""},
      {"a link to their folder",
       "mkdir -m 0700 \"$h.theirs\" && chown 65534:65534 \"$h.theirs\" && ln -s \"/tmp/$(basename \"$h\").theirs\" \"$h\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto wrapper = layered_tmp(desk_.dir(), c.prepare);
    auto first = desk_.command({}, wrapper);
    first.unset_env("XDG_RUNTIME_DIR");
    desk_.launch(first);
    ASSERT_TRUE(desk_.connected());

    auto second = desk_.command({"--second", c.name}, wrapper);
    second.unset_env("XDG_RUNTIME_DIR");
    auto st = run_to_end(second, desk_.dir() / "second.stderr");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, std::optional<int>(0)) << vtr::process::describe(*st) << "\n"
                                               << read_file(desk_.dir() / "second.stderr");
    EXPECT_TRUE(launched({"--second", c.name})) << "the running desktop did not get the launch";
    EXPECT_EQ(desk_.stderr_text().find("single instance unavailable"), std::string::npos) << desk_.stderr_text();
    desk_.stop();
  }
}

// A launch that cannot have the instance's place says so and does not start.
TEST_F(Instance, ALaunchWithoutItsInstancePlaceDoesNotStart) {
  const fs::path cache = desk_.dir() / "home" / ".cache";
  const fs::path folder = cache / (kIdentifier + ".instance");
  const fs::path deep = desk_.dir() / std::string(110, 'c');
  const fs::path runtime_socket = desk_.dir() / "run" / (kIdentifier + ".instance");
  struct Case {
    const char* name;
    bool root_only;
    bool runtime_folder;  // XDG_RUNTIME_DIR stays set
    std::function<void(vtr::process::Command&)> prepare;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"another user's folder in the cache", true, false,
       [&](vtr::process::Command&) {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0700);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       },
       "refusing to use " + folder.string() + ": not a private folder of this user"},
      {"a link in the cache", false, false,
       [&](vtr::process::Command&) {
         fs::create_directories(desk_.dir() / "elsewhere");
         ::chmod((desk_.dir() / "elsewhere").c_str(), 0700);
         fs::create_directories(cache);
         fs::create_directory_symlink(desk_.dir() / "elsewhere", folder);
       },
       "refusing to use " + folder.string() + ": not a private folder of this user"},
      {"a cache too deep for a socket", false, false,
       [&](vtr::process::Command& cmd) { cmd.set_env("XDG_CACHE_HOME", deep.string()); },
       "the instance socket path " + (deep / (kIdentifier + ".instance") / "socket").string() +
           " is longer than a Unix socket allows (107 bytes)"},
      {"a file where the runtime socket goes", false, true,
       [&](vtr::process::Command&) { vtr::test::write_file(runtime_socket, "not a socket"); },
       "refusing to replace " + runtime_socket.string() + ": not a socket"},
  };
  const bool layered = layers_available(desk_.dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && ::geteuid() != 0) continue;
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::remove(runtime_socket, ec);
    auto cmd = desk_.command({}, layered ? layered_tmp(desk_.dir(), "true") : std::vector<std::string>{});
    if (!c.runtime_folder) cmd.unset_env("XDG_RUNTIME_DIR");
    c.prepare(cmd);
    const fs::path err = desk_.dir() / "launch.stderr";
    auto st = run_to_end(cmd, err);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, std::optional<int>(1)) << vtr::process::describe(*st);
    EXPECT_NE(read_file(err).find("single instance unavailable: " + c.reason + "; this launch ends"), std::string::npos)
        << read_file(err);
    EXPECT_FALSE(fs::exists(desk_.socket())) << "the launch got as far as its driver";
  }
  EXPECT_EQ(read_file(runtime_socket), "not a socket");
}

// A lock that another process of the user holds, stuck or not, ends the launch as an instance
// that does not answer would.
TEST_F(Instance, AHeldLockEndsTheLaunchWithinItsWait) {
  const fs::path socket = desk_.dir() / "run" / (kIdentifier + ".instance");
  const int held = ::open((socket.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const fs::path err = desk_.dir() / "launch.stderr";
  auto st = run_to_end(desk_.command({"quorlin://auth/callback?code=c&state=s"}), err);
  ::close(held);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, std::optional<int>(1)) << vtr::process::describe(*st);
  EXPECT_NE(read_file(err).find(kUnanswered), std::string::npos) << read_file(err);
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_FALSE(fs::exists(desk_.socket()));
}

// Runs `cmd` with a login shell that notes each time it is asked, in `marks`, then does `then`.
vtr::process::Command with_login_shell(vtr::process::Command cmd, const fs::path& dir, const fs::path& marks,
                                       const std::string& then) {
  const fs::path shell = dir / "login-shell";
  vtr::test::write_file(shell, "#!/bin/sh\necho asked >> \"$VTR_TEST_SHELL_MARKS\"\n" + then + "\n");
  EXPECT_EQ(::chmod(shell.c_str(), 0700), 0);
  cmd.set_env("SHELL", shell.string()).set_env("VTR_TEST_SHELL_MARKS", marks.string());
  return cmd;
}

// The instance asks the login shell for its PATH once; a later launch hands itself over
// without asking it, so a link opened while the program runs does not wait for the profile.
TEST_F(Instance, ALaterLaunchHandsItselfOverWithoutAskingTheLoginShell) {
  const fs::path first = desk_.dir() / "first.marks";
  const fs::path second = desk_.dir() / "second.marks";
  const std::string answer = "exec /bin/sh \"$@\"";
  desk_.launch(with_login_shell(desk_.command(), desk_.dir(), first, answer));
  ASSERT_TRUE(desk_.connected());
  EXPECT_TRUE(vtr::test::wait_until([&] { return read_file(first) == "asked\n"; }, 30s, 20ms)) << read_file(first);

  auto st = run_to_end(with_login_shell(desk_.command({"--later"}), desk_.dir(), second, answer),
                       desk_.dir() / "later.stderr");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, std::optional<int>(0)) << read_file(desk_.dir() / "later.stderr");
  EXPECT_TRUE(launched({"--later"}));
  EXPECT_FALSE(fs::exists(second)) << read_file(second);
  EXPECT_EQ(read_file(first), "asked\n");
}

// A termination that comes while the instance still asks the login shell ends it as one that
// comes later does: through the quit, with the instance's place given up.
TEST_F(Instance, ATerminationWhileTheInstanceStartsEndsItThroughTheQuit) {
  const fs::path marks = desk_.dir() / "marks";
  desk_.spawn(with_login_shell(desk_.command(), desk_.dir(), marks, "exec sleep 60"));
  ASSERT_TRUE(vtr::test::wait_until([&] { return read_file(marks) == "asked\n"; }, 60s, 10ms))
      << "the login shell was never asked";
  ASSERT_EQ(::kill(desk_.pid(), SIGTERM), 0);
  auto st = desk_.wait_exit(kEndLimit);
  ASSERT_TRUE(st) << "the program did not end";
  EXPECT_EQ(st->code, std::optional<int>(0)) << vtr::process::describe(*st) << "\n" << desk_.stderr_text();
  EXPECT_FALSE(fs::exists(desk_.dir() / "run" / (kIdentifier + ".instance")));
}

// A termination the moment the instance's socket appears is the same clean exit as a later one:
// the instance's place is given up, every time.
TEST_F(Instance, ATerminationAsTheSocketAppearsEndsTheLaunchCleanly) {
  const fs::path socket = desk_.dir() / "run" / (kIdentifier + ".instance");
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    desk_.spawn(desk_.command());
    struct stat st;
    ASSERT_TRUE(vtr::test::wait_until([&] { return ::lstat(socket.c_str(), &st) == 0; }, 60s, 0ms))
        << "the socket never appeared";
    ASSERT_EQ(::kill(desk_.pid(), SIGTERM), 0);
    auto ended = desk_.wait_exit(kEndLimit);
    ASSERT_TRUE(ended) << "the program did not end";
    ASSERT_EQ(ended->code, std::optional<int>(0)) << vtr::process::describe(*ended) << "\n" << desk_.stderr_text();
    ASSERT_FALSE(fs::exists(socket));
  }
}

// Runs a Python program as another user (nobody) with `args`.
vtr::process::Command as_another_user(const std::string& program, const std::vector<std::string>& args) {
  // Debian's own interpreter: one under root's home is out of that user's reach.
  vtr::process::Command cmd("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", program});
  cmd.args(args);
  return cmd;
}

// Listens at argv[1] as a desktop would, notes the bytes each connection sent in argv[2] and
// answers "ok"; argv[3] appears once it listens.
constexpr const char* kOtherListener = R"(
import socket, sys
path, received, ready = sys.argv[1:4]
s = socket.socket(socket.AF_UNIX)
s.bind(path)
s.listen(16)
open(ready, "w").close()
while True:
    c, _ = s.accept()
    c.settimeout(10)
    data = b""
    try:
        while b"\n" not in data:
            chunk = c.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    with open(received, "ab") as f:
        f.write(data)
    try:
        c.sendall(b"ok\n")
    except OSError:
        pass
    c.close()
)";

// Sends argv[2] and a newline to argv[1]; prints the answer.
constexpr const char* kOtherSender = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
s.settimeout(30)
try:
    print(s.recv(16).decode(), end="")
except OSError:
    pass
)";

// In a runtime folder that others may write, another user's listener at the instance's place
// gets no launch, and another user's launch line to a real instance is not taken; the user's
// own launches still hand over.
TEST_F(Instance, OnlyTheUsersOwnProcessesAreAtTheOtherEnd) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs another user to run as";
  const fs::path shared = desk_.dir() / "shared-run";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);  // others may write, and no sticky bit
  ASSERT_EQ(::chmod(desk_.dir().c_str(), 0711), 0);
  const fs::path socket = shared / (kIdentifier + ".instance");
  const std::string link = "quorlin://auth/callback?code=a-secret-code&state=s";
  auto in_shared = [&](vtr::process::Command cmd) {
    cmd.set_env("XDG_RUNTIME_DIR", shared.string());
    return cmd;
  };

  {
    SCOPED_TRACE("another user's listener");
    auto listener = vtr::process::spawn(as_another_user(
        kOtherListener, {socket.string(), (shared / "received").string(), (shared / "ready").string()}));
    ASSERT_TRUE(listener) << listener.error();
    struct Kill {
      vtr::process::Child& c;
      ~Kill() { vtr::process::terminate_group(c); }
    } kill{*listener};
    ASSERT_TRUE(vtr::test::wait_until([&] { return fs::exists(shared / "ready"); }, 60s, 10ms));
    const fs::path err = desk_.dir() / "launch.stderr";
    auto st = run_to_end(in_shared(desk_.command({link})), err);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, std::optional<int>(1)) << vtr::process::describe(*st);
    EXPECT_NE(read_file(err).find("single instance unavailable: refusing to hand this launch to " + socket.string() +
                                  ": another user listens there; this launch ends"),
              std::string::npos)
        << read_file(err);
    EXPECT_EQ(read_file(shared / "received").find("auth/callback"), std::string::npos) << read_file(shared / "received");
    EXPECT_FALSE(fs::exists(desk_.socket())) << "the launch got as far as its driver";
  }
  fs::remove(socket);

  SCOPED_TRACE("another user's launch line");
  desk_.launch(in_shared(desk_.command()));
  ASSERT_TRUE(desk_.connected());
  // As open as a socket bound under a lax umask is for a moment, so that the line reaches it.
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
  auto sent = vtr::process::run_capture(
      as_another_user(kOtherSender, {socket.string(), R"({"args":["--theirs",")" + link + R"("],"cwd":"/"})"}), 60s);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->out, "") << sent->err;
  auto st = run_to_end(in_shared(desk_.command({"--mine"})), desk_.dir() / "mine.stderr");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, std::optional<int>(0)) << read_file(desk_.dir() / "mine.stderr");
  ASSERT_TRUE(launched({"--mine"}));
  auto launches = desk_.client().request({{"op", "launches"}});
  ASSERT_TRUE(launches);
  for (const auto& l : *launches) EXPECT_NE(l["args"], Json({"--theirs", link}));
}

// One launch line on a connection of its own, as a real later launch sends it; whether it was
// taken.
bool send_launch(const std::string& socket, const std::string& line) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A connect waits for room in the listener's queue only as long as this allows.
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    pollfd p{fd, POLLIN, 0};
    char buf[16];
    while (got.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got == "ok\n";
}

std::size_t peak_resident_kib(int pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6));
}

// Stops one thread of a process and no other, as a main thread busy with something long
// would be: the instance's listener runs on meanwhile.
class HeldThread {
 public:
  explicit HeldThread(int tid) : tid_(tid) {
    if (::ptrace(PTRACE_SEIZE, tid_, nullptr, nullptr) != 0) return;
    int status = 0;
    held_ = ::ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) == 0 && ::waitpid(tid_, &status, __WALL) == tid_ &&
            WIFSTOPPED(status);
    if (!held_) ::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
  }
  ~HeldThread() { release(); }
  HeldThread(const HeldThread&) = delete;
  bool held() const { return held_; }
  void release() {
    if (held_) ::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
    held_ = false;
  }

 private:
  int tid_;
  bool held_ = false;
};

// Clients that send launch lines as fast as they are taken, and more launches while the main
// thread is held up: only a few are taken ahead of the main thread, memory stays bounded, the
// main thread answers at once when it runs, and a real launch still gets through.
TEST_F(Instance, AFloodOfLaunchesWaitsInItsSendersNotInTheDesktop) {
  desk_.launch();
  ASSERT_TRUE(desk_.connected());
  const std::string socket = (desk_.dir() / "run" / (kIdentifier + ".instance")).string();
  const std::size_t peak_before = peak_resident_kib(desk_.pid());
  ASSERT_GT(peak_before, 0u);
  auto line = [](const std::string& tag, int i) {
    return R"({"args":[")" + tag + R"(",")" + std::to_string(i) + R"("],"cwd":"/"})" "\n";
  };

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> taken{0};
  std::vector<std::thread> clients;
  struct Join {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Join() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } join{stop, clients};
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&, i] {
      while (!stop) taken += send_launch(socket, line("--flood", i));
    });

  ASSERT_TRUE(vtr::test::wait_until([&] { return taken >= 200; }, 60s, 10ms)) << "the flood never got going";
  for (int i = 0; i < 5; ++i) {
    auto pong = desk_.client().request({{"op", "ping"}}, 15s);
    ASSERT_TRUE(pong) << "ping " << i << " after " << taken << " launches: " << pong.error();
  }

  {
    HeldThread main(desk_.pid());  // the main thread's id is the process's
    if (!main.held()) GTEST_SKIP() << "this machine lets no process stop one thread of another";
    const std::size_t before_hold = taken;
    constexpr int kLaunches = 64;
    std::vector<std::thread> more;
    for (int i = 0; i < kLaunches; ++i)
      more.emplace_back([&, i] { taken += send_launch(socket, line("--held", i)); });
    for (auto& t : more) t.join();  // each has its answer or was let go
    EXPECT_LE(taken - before_hold, std::size_t{kLaunches / 2}) << "taken while the main thread was held";
  }
  auto pong = desk_.client().request({{"op", "ping"}}, 15s);
  ASSERT_TRUE(pong) << "once the main thread ran again: " << pong.error();

  const std::size_t during = taken;
  stop = true;
  for (auto& t : clients) t.join();
  clients.clear();
  EXPECT_LT(peak_resident_kib(desk_.pid()) - peak_before, 128u * 1024) << "after " << during << " launches";

  auto st = run_to_end(desk_.command({"--after-the-flood"}), desk_.dir() / "after.stderr");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, std::optional<int>(0)) << read_file(desk_.dir() / "after.stderr");
  EXPECT_TRUE(launched({"--after-the-flood"}));
}

// A launch with a link far longer than any real one is refused by its length, away from the
// main thread: the desktop answers throughout, and the ordinary launches after it are taken.
TEST_F(Instance, ALinkTooLongToBeRealLeavesTheDesktopAnswering) {
  desk_.launch();
  ASSERT_TRUE(desk_.connected());
  const std::string socket = (desk_.dir() / "run" / (kIdentifier + ".instance")).string();
  std::string link = "http://";
  while (link.size() < 900 * 1000) link += "\u00e9.";

  std::atomic<bool> done{false};
  std::chrono::milliseconds slowest{0};
  std::string failed;
  std::thread pinger([&] {
    while (!done && failed.empty()) {
      auto start = std::chrono::steady_clock::now();
      auto pong = desk_.client().request({{"op", "ping"}}, 15s);
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (!pong) failed = pong.error();
      slowest = std::max(slowest, took);
    }
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& t;
    ~Join() {
      done = true;
      if (t.joinable()) t.join();
    }
  } join{done, pinger};

  EXPECT_TRUE(send_launch(socket, Json{{"args", {"--long", link}}, {"cwd", "/"}}.dump() + "\n"));
  for (int i = 0; i < 24; ++i) {
    auto st = run_to_end(desk_.command({"--after", std::to_string(i)}), desk_.dir() / "after.stderr");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, std::optional<int>(0)) << "launch " << i << ": " << read_file(desk_.dir() / "after.stderr");
  }
  done = true;
  pinger.join();
  EXPECT_TRUE(launched({"--after", "23"}));
  EXPECT_EQ(failed, "");
  EXPECT_LT(slowest, 3s) << "the slowest ping";
  EXPECT_NE(desk_.stderr_text().find("a launch argument of " + std::to_string(link.size()) +
                                     " bytes is longer than a link may be (65536 bytes); it is not opened"),
            std::string::npos)
      << desk_.stderr_text();
}

}  // namespace
