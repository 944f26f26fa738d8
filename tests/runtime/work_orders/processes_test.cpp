// The inventory of a run's processes, with real children and grandchildren.
#include <gtest/gtest.h>
#include <signal.h>

#include "common/process/process.hpp"
#include "runtime/work_orders/processes.hpp"

using namespace vtr::work_orders;
using namespace std::chrono_literals;

namespace {

vtr::process::Child sh(const std::string& script) {
  vtr::process::Command cmd("/bin/sh", {"-c", script});
  cmd.set_stdin(vtr::process::Stdio::null);
  auto child = vtr::process::spawn(cmd);
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

class OwnedProcessesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { become_child_subreaper(); }
};

TEST_F(OwnedProcessesTest, NothingObservedIsNoProofOfAStop) {
  OwnedProcesses tracker;
  EXPECT_FALSE(tracker.stopped(100ms));
  EXPECT_EQ(tracker.receipt()["processes"].size(), 0u);
}

TEST_F(OwnedProcessesTest, ADoubleForkedGrandchildCountsUntilItEnds) {
  OwnedProcesses tracker;
  // The subshell exits at once; its sleep is handed to this process.
  auto child = sh("( sleep 0.6 & ) ; exec sleep 0.2");
  tracker.capture();
  EXPECT_FALSE(tracker.stopped(50ms));
  ASSERT_TRUE(child.wait());
  EXPECT_TRUE(tracker.stopped(3s));
  auto receipt = tracker.receipt();
  EXPECT_EQ(receipt["inventory_complete"], true);
  EXPECT_GE(receipt["processes"].size(), 2u);
  for (const auto& p : receipt["processes"]) EXPECT_GT(p["created_at"].get<double>(), 1.6e9);
}

TEST_F(OwnedProcessesTest, ChildrenEndingDuringTheWalkLeaveTheInventoryComplete) {
  OwnedProcesses tracker;
  auto child = sh("for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do /bin/true; /bin/true & done; wait");
  while (!*child.has_exited()) tracker.capture();
  ASSERT_TRUE(child.wait());
  EXPECT_TRUE(tracker.complete());
  EXPECT_TRUE(tracker.stopped(3s));
}

TEST_F(OwnedProcessesTest, OneLivingProcessKeepsTheAnswerFalse) {
  auto before = sh("exec sleep 30");
  OwnedProcesses tracker;  // its baseline holds `before`, which is never waited for
  auto during = sh("exec sleep 30");
  tracker.capture();
  EXPECT_FALSE(tracker.stopped(200ms));
  (void)during.kill();
  ASSERT_TRUE(during.wait());
  EXPECT_TRUE(tracker.stopped(1s));
  auto receipt = tracker.receipt();
  for (const auto& p : receipt["processes"]) EXPECT_NE(p["pid"].get<pid_t>(), before.pid());
  (void)before.kill();
  (void)before.wait();
}

}  // namespace
