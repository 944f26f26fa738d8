// The inventory of a run's processes, with real children and grandchildren.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>

#include "common/process/process.hpp"
#include "runtime/work_orders/processes.hpp"
#include "tests/support/support.hpp"

using namespace vtr::work_orders;
using namespace std::chrono_literals;

namespace {

// Where a child stands relative to the test: in its process group, leading a new group, or leading
// a new session.
enum class Group { ours, own, own_session };

// Starts a shell script with no input. The caller owns the returned child and has to wait for it;
// a failed spawn throws, which fails the test at that point.
vtr::process::Child sh(const std::string& script, Group group = Group::ours) {
  vtr::process::Command cmd("/bin/sh", {"-c", script});
  cmd.set_stdin(vtr::process::Stdio::null);
  if (group == Group::own) cmd.new_process_group();
  if (group == Group::own_session) cmd.new_session();
  auto child = vtr::process::spawn(cmd);
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

class OwnedProcessesTest : public ::testing::Test {
 protected:
  // Makes this process the one that inherits orphaned descendants. Without it they would go to
  // another reaper, and the tests below could not see them as its children or have them reaped.
  static void SetUpTestSuite() { become_child_subreaper(); }
};

// An empty inventory answers false even after the full wait, so a tracker that missed everything
// can't be taken for a finished run.
TEST_F(OwnedProcessesTest, NothingObservedIsNoProofOfAStop) {
  OwnedProcesses tracker;
  EXPECT_FALSE(tracker.stopped(100ms));
  EXPECT_EQ(tracker.receipt()["processes"].size(), 0u);
}

TEST_F(OwnedProcessesTest, ADoubleForkedGrandchildCountsUntilItEnds) {
  vtr::test::TempDir dir("vtr-procs");
  std::string note = (dir.path() / "grandchild").string();
  OwnedProcesses tracker;
  // The subshell exits at once and its sleep is handed to this process; both sleeps last until
  // they are ended, and the grandchild's pid is written whole once it runs.
  auto child = sh("( sleep 60 & echo $! > " + note + ".part && mv " + note + ".part " + note + " ) ; exec sleep 60");
  pid_t grandchild = 0;
  // Waits for the grandchild's pid before the capture, so that both processes exist when the
  // tracker looks.
  ASSERT_TRUE(vtr::test::wait_until([&] {
    std::string text = vtr::test::read_file(note);
    if (!text.empty()) grandchild = static_cast<pid_t>(std::stol(text));
    return grandchild > 0;
  }));
  tracker.capture();
  EXPECT_FALSE(tracker.stopped(50ms));
  (void)child.kill();
  // Once this returns the direct child is gone, so the next false answer is due to the grandchild
  // alone.
  ASSERT_TRUE(child.wait());
  EXPECT_FALSE(tracker.stopped(50ms)) << "the grandchild still runs";
  ASSERT_EQ(::kill(grandchild, SIGKILL), 0);
  EXPECT_TRUE(tracker.stopped(3s));
  auto receipt = tracker.receipt();
  EXPECT_EQ(receipt["inventory_complete"], true);
  std::set<pid_t> seen;
  for (const auto& p : receipt["processes"]) {
    seen.insert(p["pid"].get<pid_t>());
    // Shows that the creation time is in seconds since the epoch and not since boot, as 1.6e9
    // seconds of uptime would be about fifty years.
    EXPECT_GT(p["created_at"].get<double>(), 1.6e9);
  }
  EXPECT_TRUE(seen.count(child.pid()) && seen.count(grandchild)) << receipt.dump();
}

// The script runs 40 short-lived processes, two per round, while the loop captures without a
// pause. Some are likely to vanish between being listed and being read, and that must not mark the
// inventory as incomplete.
TEST_F(OwnedProcessesTest, ChildrenEndingDuringTheWalkLeaveTheInventoryComplete) {
  OwnedProcesses tracker;
  auto child = sh("for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do /bin/true; /bin/true & done; wait");
  while (!*child.has_exited()) tracker.capture();
  ASSERT_TRUE(child.wait());
  EXPECT_TRUE(tracker.complete());
  EXPECT_TRUE(tracker.stopped(3s));
}

TEST_F(OwnedProcessesTest, OneLivingProcessKeepsTheAnswerFalse) {
  // Has to start before the tracker is made, or it would count as part of the run. It is still
  // alive when `stopped` turns true, and its pid must be absent from the receipt.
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

// The observed processes whose parent is this process, other than `except`.
std::vector<pid_t> handed_to_us(const OwnedProcesses& tracker, pid_t except) {
  std::vector<pid_t> out;
  auto receipt = tracker.receipt();
  for (const auto& p : receipt["processes"]) {
    ProcStat st;
    pid_t pid = p["pid"].get<pid_t>();
    if (pid != except && read_proc_stat(pid, st) == ProcRead::ok && st.ppid == ::getpid()) out.push_back(pid);
  }
  return out;
}

TEST_F(OwnedProcessesTest, AnOrphanOfAnotherSessionIsReapedOnceItEnds) {
  OwnedProcesses tracker;
  // The inner shell leads a session of its own and leaves its sleep behind, which then belongs
  // to this process though it never saw the sleep under another parent.
  auto child = sh("setsid /bin/sh -c 'sleep 0.5 & exit 0'");
  ASSERT_TRUE(child.wait());
  std::vector<pid_t> orphans;
  // The sleep lives for half a second, so capturing is repeated until it is seen under this
  // process; a single capture could come before the handover.
  ASSERT_TRUE(vtr::test::wait_until([&] {
    tracker.capture();
    orphans = handed_to_us(tracker, child.pid());
    return !orphans.empty();
  }));
  EXPECT_TRUE(tracker.stopped(3s));
  for (pid_t pid : orphans) {
    ProcStat st;
    // Gone is stronger than ended: a zombie still has its entry in /proc, so this shows that the
    // orphan was actually reaped.
    EXPECT_EQ(read_proc_stat(pid, st), ProcRead::gone) << "pid " << pid << " state " << st.state;
  }
}

// The tracker may reap orphans but not children that someone holds a handle to. Reaping takes the
// exit status, and the owner's `wait` would then have nothing to collect. It is checked for each
// group placement, so leading a group or session must not make a child look like an orphan.
TEST_F(OwnedProcessesTest, ChildrenThisProcessStartedKeepTheirStatusForTheirOwner) {
  struct Case {
    const char* name;
    Group group;
  } cases[] = {{"in our group", Group::ours}, {"leading a group", Group::own}, {"leading a session", Group::own_session}};
  for (const auto& c : cases) {
    OwnedProcesses tracker;
    auto child = sh("exit 7", c.group);
    tracker.capture();
    // The child has ended but is not yet waited for, which is just when a careless reap would take
    // it. `stopped` must still answer true, and code 7 must survive both it and the explicit
    // `reap`.
    ASSERT_TRUE(vtr::test::wait_until([&] { return *child.has_exited(); })) << c.name;
    EXPECT_TRUE(tracker.stopped(3s)) << c.name;
    tracker.reap();
    auto status = child.wait();
    ASSERT_TRUE(status) << c.name << ": " << status.error();
    EXPECT_EQ(status->code, 7) << c.name;
  }
}

}  // namespace
