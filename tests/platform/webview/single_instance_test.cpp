#include "platform/webview/single_instance.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace {

using webview::SecondLaunch;
using webview::SingleInstance;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/single-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/app.instance";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, path_;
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
  std::ofstream(path_) << "keep me";
  auto got = SingleInstance::acquire(path_, {{}, "/"}, nullptr);
  EXPECT_FALSE(got);
  std::ifstream in(path_);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

}  // namespace
