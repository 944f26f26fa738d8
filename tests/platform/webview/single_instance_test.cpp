/*
 * Checks how launches of one program settle on a single running instance and where their meeting
 * socket is placed. The first acquire on a path becomes the primary and receives later launches
 * through its handler; a later acquire hands over its arguments and folder and reports forwarded.
 * When the other side does not take the launch in time, the outcome is neither of these and
 * carries an unanswered text instead of an error. The tests play both sides inside one process, so
 * handlers run beside the test thread and share their results under a mutex. The last fixture
 * changes environment variables and restores them after each test.
 */
#include "platform/webview/app.hpp"
#include "platform/webview/single_instance.hpp"
#include "tests/support/support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using webview::SecondLaunch;
using webview::SingleInstance;

// The members build on each other in declaration order: the folder's name comes from tmp_ and the
// socket path from the folder's name. Reordering them would read a member before it is
// initialized.
class SingleInstanceTest : public ::testing::Test {
 protected:
  vtr::test::TempDir tmp_{"single"};
  std::string dir_ = tmp_.str();
  std::string path_ = dir_ + "/app.instance";
};

TEST_F(SingleInstanceTest, LaterLaunchesAreHandedToTheFirst) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SecondLaunch> got;
  // The slot is left unnamed and ends with the call, so this launch counts as carried out at once
  // and does not use up the bound on taken launches.
  auto first = SingleInstance::acquire(path_, {{}, "/"}, [&](SecondLaunch l, SingleInstance::Slot) {
    std::lock_guard lock(mu);
    got.push_back(std::move(l));
    cv.notify_all();
  });
  ASSERT_TRUE(first) << first.error();
  ASSERT_FALSE(first->forwarded);

  // No handler is given because this launch is expected to be forwarded. The non-ASCII argument
  // shows that the bytes pass through unchanged.
  auto second = SingleInstance::acquire(path_, {{"quorlin://auth/callback?x=1", "ünï"}, "/home/u"}, nullptr);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->forwarded);
  EXPECT_FALSE(second->primary);

  std::unique_lock lock(mu);
  // The predicate covers a handler that ran before this wait began, whose notification would
  // otherwise be missed.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.empty(); }));
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"quorlin://auth/callback?x=1", "ünï"}));
  EXPECT_EQ(got[0].cwd, "/home/u");
}

// A program that begins its application itself learns there whether this launch goes on: as the
// instance, later launches are taken before its loop runs; as a later launch, it ends there
// and its run ends the same way without setting anything up.
TEST_F(SingleInstanceTest, AnApplicationBegunByItsProgramTakesOrHandsOverItsLaunchBeforeItRuns) {
  // Both applications use the same identifier and socket path, so the one that begins first
  // becomes the instance and the other must hand over.
  auto application = [&](const std::vector<std::string>& argv) {
    webview::AppConfig config;
    config.identifier = "com.example.begin";
    config.argv = argv;
    config.single_instance_path = path_;
    auto app = webview::App::create(std::move(config));
    EXPECT_TRUE(app) << app.error();
    app->on_second_instance([](const webview::App&, const SecondLaunch&) {});
    return *app;
  };
  webview::App first = application({"program"});
  // An empty result means that this launch goes on as the instance; a number is the exit code with
  // which the program should end.
  ASSERT_EQ(first.begin(), std::nullopt);
  // run() has not been called on first, so a forwarded probe proves that begin() alone already
  // takes launches.
  auto probe = SingleInstance::acquire(path_, {{"--probe"}, "/"}, nullptr);
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_TRUE(probe->forwarded) << "the instance was not taken before the loop";

  webview::App later = application({"program", "--later"});
  bool set_up = false;
  later.on_setup([&](webview::App&) {
    set_up = true;
    return vtr::Status{};
  });
  // Asked twice because the answer has to stay the same: a repeated begin() and the following
  // run() both give 0, and the setup handler is never called.
  EXPECT_EQ(later.begin(), std::optional<int>(0));
  EXPECT_EQ(later.begin(), std::optional<int>(0));
  EXPECT_EQ(later.run(), 0);
  EXPECT_FALSE(set_up);
}

TEST_F(SingleInstanceTest, ReleasedOrStaleSocketIsTakenOver) {
  auto first = SingleInstance::acquire(path_, {{}, "/"}, nullptr);
  ASSERT_TRUE(first);
  first->primary->release();
  EXPECT_FALSE(std::filesystem::exists(path_));

  // A socket file left by a process that died without cleaning up.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed, so the copied path stays terminated as long as it is shorter than
  // sun_path.
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  // Binding creates the socket file and closing the descriptor does not remove it. That leaves a
  // path with nobody behind it, which the next acquire has to take over.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);

  auto again = SingleInstance::acquire(path_, {{}, "/"}, nullptr);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->forwarded);
}

TEST_F(SingleInstanceTest, NeverReplacesSomethingThatIsNotASocket) {
  // A regular file at the path could be the user's own data. The acquire has to fail with an error
  // and leave the content alone, unlike the stale socket, which may be replaced.
  vtr::test::write_file(path_, "keep me");
  auto got = SingleInstance::acquire(path_, {{}, "/"}, nullptr);
  EXPECT_FALSE(got);
  EXPECT_EQ(vtr::test::read_file(path_), "keep me");
}

// Launches the first takes and has not carried out are bounded: the next waits in its sender,
// and one that gives up meanwhile is never carried out.
TEST_F(SingleInstanceTest, TakenLaunchesAreBoundedUntilCarriedOut) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  // Keeping a slot keeps its launch counted as taken, so the test decides when room is made again.
  std::vector<SingleInstance::Slot> slots;
  auto first = SingleInstance::acquire(
      path_, {{}, "/"},
      [&](SecondLaunch l, SingleInstance::Slot slot) {
        std::lock_guard lock(mu);
        got.push_back(l.args.at(0));
        slots.push_back(std::move(slot));
        cv.notify_all();
      },
      {.max_taken = 2});
  ASSERT_TRUE(first) << first.error();
  // Each call plays one later launch and waits at most the given time for an answer. A failed
  // acquire is recorded and turned into an empty outcome, so that the checks on it can go on.
  auto launch = [&](const std::string& arg, std::chrono::milliseconds wait) {
    auto r = SingleInstance::acquire(path_, {{arg}, "/"}, nullptr, {.answer_wait = wait});
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(*r) : SingleInstance::Outcome{};
  };
  // Waits until the handler has run n times, since a forwarded launch alone does not show that its
  // handler has finished.
  auto taken = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return got.size() >= n; });
  };

  EXPECT_TRUE(launch("a", 30s).forwarded);
  EXPECT_TRUE(launch("b", 30s).forwarded);
  ASSERT_TRUE(taken(2));
  // The slots of "a" and "b" are both still held and the bound is 2, so "c" gets no answer and
  // gives up after its 1 s.
  auto gave_up = launch("c", 1s);
  EXPECT_FALSE(gave_up.forwarded);
  EXPECT_EQ(gave_up.unanswered, "another instance of the program is running but did not take this launch within 1 s");

  {
    std::lock_guard lock(mu);
    // Erasing one slot brings the count from 2 to 1, which leaves room for "d". The block releases
    // the mutex before that launch, because the handler needs it to record anything.
    slots.erase(slots.begin());
  }
  EXPECT_TRUE(launch("d", 30s).forwarded);
  ASSERT_TRUE(taken(3));
  std::lock_guard lock(mu);
  // "c" is missing although it came before "d": a launch whose sender has given up must not be
  // carried out once room appears.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "d"}));
}

TEST_F(SingleInstanceTest, ALockHeldByAnotherLaunchEndsThisOneWithinItsWait) {
  // The lock belongs to this open of the file, so it also blocks an acquire in the same process
  // that opens the lock file for itself.
  int held = ::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto got = SingleInstance::acquire(path_, {{}, "/"}, nullptr, {.answer_wait = 1s});
  ::close(held);
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->forwarded);
  // Without the lock the launch can neither listen nor hand over, so it ends with only the
  // unanswered text, after the 1 s it was given.
  EXPECT_FALSE(got->primary);
  EXPECT_EQ(got->unanswered, "another instance of the program is running but did not take this launch within 1 s");
  EXPECT_FALSE(fs::exists(path_)) << "nothing listens behind a lock it could not have";
}

// A listener whose queue is full is there all the same: the launch gives up within its wait
// and leaves the socket to it.
TEST_F(SingleInstanceTest, AListenerTooBusyToConnectIsNotReplaced) {
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Even a backlog of 0 can let some connections queue, so the loop below fills the queue by
  // trying instead of relying on a fixed number.
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;
  for (;;) {  // until the queue takes no more
    // Non-blocking, so that a connect to the full queue fails at once and ends the loop; a
    // blocking one would hang the test. The queued sockets stay open to keep their places.
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(c);
      break;
    }
    queued.push_back(c);
  }
  auto got = SingleInstance::acquire(path_, {{}, "/"}, nullptr, {.answer_wait = 1s});
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->primary);
  EXPECT_EQ(got->unanswered, "another instance of the program is running but did not take this launch within 1 s");
  // Accepting one of the waiting connections shows that the listener still works after the launch
  // gave up.
  int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
  EXPECT_GE(c, 0) << "the socket is still the listener's";
  ::close(c);
  for (int q : queued) ::close(q);
  ::close(listener);
}

// Where the socket goes follows only from this user's own settings and folders, so every
// launch finds the same place and nobody else can have prepared it.
class DefaultPathTest : public ::testing::Test {
 protected:
  // An unset variable is saved as an empty optional, distinct from one set to an empty string, so
  // that TearDown can restore either state exactly.
  void SetUp() override {
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) set(name, v);
  }
  static void set(const std::string& name, const std::optional<std::string>& v) {
    if (v) ::setenv(name.c_str(), v->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  vtr::test::TempDir tmp_{"instance-path"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DefaultPathTest, ComesFromTheUsersOwnFolders) {
  const std::string t = tmp_.str();
  const std::string id = "com.example.app";
  struct Case {
    // The three folders stand for XDG_RUNTIME_DIR, XDG_CACHE_HOME and HOME, and no value means
    // unset. Each row fills either want or error, and the loop picks its checks by whether want is
    // empty.
    const char* name;
    std::optional<std::string> runtime, cache, home;
    std::function<void()> prepare;
    std::string want;   // the path, when one is given
    std::string error;  // part of the refusal otherwise
  };
  // One name of 100 characters is fine for a folder, but with the rest of the path it goes beyond
  // the 107 bytes a socket address can hold.
  const std::string deep = t + "/" + std::string(100, 'd');
  // The rows follow the order of preference. A runtime folder gives the socket directly, as in
  // /run/user/7/com.example.app.instance. Otherwise the cache folder gets a private subfolder
  // holding a file named socket. With the relative values "run" and "cache" both are passed over,
  // and the path starts from .cache in the home folder.
  const std::vector<Case> cases = {
      {"runtime folder", "/run/user/7", t + "/c1", t + "/h", {}, "/run/user/7/" + id + ".instance", ""},
      {"cache folder without a runtime folder", std::nullopt, t + "/c2", t + "/h", {}, t + "/c2/" + id + ".instance/socket", ""},
      {"relative folders are not taken", "run", "cache", t + "/h3", {}, t + "/h3/.cache/" + id + ".instance/socket", ""},
      {"an own folder others can enter", std::nullopt, t + "/c4", t + "/h",
       [&] { fs::create_directories(t + "/c4/" + id + ".instance"), ::chmod((t + "/c4/" + id + ".instance").c_str(), 0711); },
       "", "refusing to use " + t + "/c4/" + id + ".instance: not a private folder of this user"},
      {"a link in place of the folder", std::nullopt, t + "/c5", t + "/h",
       [&] {
         fs::create_directories(t + "/c5");
         fs::create_directories(t + "/elsewhere");
         ::chmod((t + "/elsewhere").c_str(), 0700);
         // The target is a private folder of this user, so only the link itself can be the reason
         // for the refusal.
         fs::create_directory_symlink(t + "/elsewhere", t + "/c5/" + id + ".instance");
       },
       "", "refusing to use " + t + "/c5/" + id + ".instance: not a private folder of this user"},
      {"a socket path too long", std::nullopt, deep, t + "/h", {}, "",
       "the instance socket path " + deep + "/" + id + ".instance/socket is longer than a Unix socket allows (107 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set("XDG_RUNTIME_DIR", c.runtime);
    set("XDG_CACHE_HOME", c.cache);
    set("HOME", c.home);
    if (c.prepare) c.prepare();
    auto got = SingleInstance::default_path(id);
    if (!c.want.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
      // With an absolute runtime folder the path is only worked out, and /run/user/7 need not
      // exist here, so there is no folder to inspect.
      if (c.runtime && c.runtime->front() == '/') continue;
      struct stat st;
      // lstat looks at the entry itself, so a link to a directory would not pass. The parent is
      // the instance's own subfolder, which must be closed to everyone else.
      ASSERT_EQ(::lstat(fs::path(*got).parent_path().c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error(), c.error);
    }
  }
  EXPECT_FALSE(fs::exists(deep)) << "nothing is made for a path that cannot be used";
}

TEST_F(DefaultPathTest, RefusesAnotherUsersFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  const std::string dir = tmp_.str() + "/cache/com.example.app.instance";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  // The mode is already 0700, so the owner is the only thing left that can cause the refusal.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("XDG_CACHE_HOME", (tmp_.str() + "/cache").c_str(), 1);
  auto got = SingleInstance::default_path("com.example.app");
  ASSERT_FALSE(got) << *got;
  EXPECT_EQ(got.error(), "refusing to use " + dir + ": not a private folder of this user");
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u) << "left as it was";
}

}  // namespace
