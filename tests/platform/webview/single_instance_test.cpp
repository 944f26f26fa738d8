#include "platform/webview/single_instance.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace {

using webview::SecondLaunch;
using webview::SingleInstance;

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
  auto first = SingleInstance::acquire(path_, {{}, "/"}, [&](SecondLaunch l) {
    std::lock_guard lock(mu);
    got.push_back(std::move(l));
    cv.notify_all();
  });
  ASSERT_TRUE(first) << first.error();
  ASSERT_FALSE(first->forwarded);

  auto second = SingleInstance::acquire(path_, {{"quorlin://auth/callback?x=1", "ünï"}, "/home/u"}, nullptr);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->forwarded);
  EXPECT_FALSE(second->primary);

  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.empty(); }));
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"quorlin://auth/callback?x=1", "ünï"}));
  EXPECT_EQ(got[0].cwd, "/home/u");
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
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);

  auto again = SingleInstance::acquire(path_, {{}, "/"}, nullptr);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->forwarded);
}

TEST_F(SingleInstanceTest, NeverReplacesSomethingThatIsNotASocket) {
  vtr::test::write_file(path_, "keep me");
  auto got = SingleInstance::acquire(path_, {{}, "/"}, nullptr);
  EXPECT_FALSE(got);
  EXPECT_EQ(vtr::test::read_file(path_), "keep me");
}

}  // namespace
