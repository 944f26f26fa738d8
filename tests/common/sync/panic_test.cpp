/*
 * Checks how failures are reported and contained: the panic hook runs at the site, then a Panic is
 * thrown, and a guard or the thread's own wrapper stops it. The fixture puts in a hook that
 * records reports in seen_ under a mutex, since they may come from other threads. The death tests
 * run their statements in child processes, because these end in an abort, and set hooks of their
 * own there.
 */
#include "common/sync/panic.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/sync/thread.hpp"

namespace {

// Holds copies of the texts, so a record stays readable after the hook has returned.
struct Seen {
  std::string message, file, thread;
  unsigned line;
};

// Records every report; puts the previous hook back afterwards.
class PanicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = vtr::take_panic_hook();
    vtr::set_panic_hook([this](const vtr::PanicInfo& info) {
      std::lock_guard lock(mu_);
      seen_.push_back({std::string(info.message), info.location.file_name(),
                       std::string(info.thread), info.location.line()});
    });
  }
  // The recording hook captures this, so it has to be replaced before the fixture is destroyed.
  void TearDown() override { vtr::set_panic_hook(previous_); }
  // Returns a copy made under the lock, so tests can look through it without holding the mutex.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  vtr::PanicHook previous_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST_F(PanicTest, HookRunsAtTheSiteThenPanicIsThrown) {
  unsigned line = 0;
  try {
    // The panic must stay on the very next line, as its expected line number is counted from here.
    line = __LINE__ + 1;
    vtr::panic("state went bad");
  } catch (const vtr::Panic& p) {
    EXPECT_EQ(p.message(), "state went bad");
    EXPECT_EQ(p.location().line(), line);
    // The hook ran before the unwinding started.
    ASSERT_EQ(seen().size(), 1u);
  }
  auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].message, "state went bad");
  EXPECT_EQ(s[0].line, line);
  EXPECT_NE(s[0].file.find("panic_test.cpp"), std::string::npos);
  EXPECT_EQ(s[0].thread, "main");
}

// The inner handler would catch anything derived from std::exception; the panic has to pass it and
// reach the outer one.
TEST_F(PanicTest, PanicIsNotCaughtAsAStdException) {
  bool as_panic = false;
  try {
    try {
      vtr::panic("x");
    } catch (const std::exception&) {
      ADD_FAILURE() << "a std::exception handler swallowed the panic";
    }
  } catch (const vtr::Panic&) {
    as_panic = true;
  }
  EXPECT_TRUE(as_panic);
}

TEST_F(PanicTest, TakenHookCanBeWrapped) {
  auto inner = vtr::take_panic_hook();  // the recording hook of the fixture
  std::vector<std::string> calls;
  // inner is held by value, so the wrapper can still pass reports on to the recording hook after
  // that was taken out.
  vtr::set_panic_hook([&calls, inner](const vtr::PanicInfo& info) {
    calls.push_back("outer");
    inner(info);
  });
  EXPECT_THROW(vtr::panic("wrapped"), vtr::Panic);
  EXPECT_EQ(calls, std::vector<std::string>{"outer"});
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].message, "wrapped");
}

TEST_F(PanicTest, RunGuardedContainsFailures) {
  bool after = false;
  // The panic unwinds out of the lambda, so the assignment after it never runs, and run_guarded()
  // turns the failure into false.
  EXPECT_FALSE(vtr::sync::run_guarded([&] {
    vtr::panic("task failed");
    after = true;
  }));
  EXPECT_FALSE(after);
  EXPECT_FALSE(vtr::sync::run_guarded([] { throw std::runtime_error("boom"); }));
  EXPECT_FALSE(vtr::sync::run_guarded([] { throw 42; }));
  EXPECT_TRUE(vtr::sync::run_guarded([] {}));

  auto s = seen();
  ASSERT_EQ(s.size(), 3u);  // the panic once, at its site; the others at the guard
  EXPECT_EQ(s[0].message, "task failed");
  EXPECT_EQ(s[1].message, "uncaught exception: boom");
  EXPECT_EQ(s[2].message, "uncaught exception of unknown type");
  // A plain exception carries no location, so the report names the place that called
  // run_guarded(), which is in this file.
  EXPECT_NE(s[1].file.find("panic_test.cpp"), std::string::npos);
}

TEST_F(PanicTest, CatchPanicGivesValueOrMessage) {
  auto good = vtr::sync::catch_panic([] { return 7; });
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  // The return type is spelled out because a body without a return statement would be deduced as
  // void.
  auto bad = vtr::sync::catch_panic([]() -> int { vtr::panic("no value"); });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "no value");
  EXPECT_TRUE(vtr::sync::catch_panic([] {}).ok());
}

TEST_F(PanicTest, PanicEndsOnlyItsThread) {
  std::string name;
  // The name has 23 characters, while Linux keeps only 15 for a thread, so the full name has to be
  // stored elsewhere to come back whole.
  auto t = vtr::sync::spawn_thread("worker-with-a-long-name", [&] {
    name = vtr::sync::current_thread_name();
    vtr::panic("worker failed");
  });
  // After join() the name written by the thread can be read without a lock.
  t.join();
  EXPECT_EQ(name, "worker-with-a-long-name");
  auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].thread, "worker-with-a-long-name");
  EXPECT_EQ(vtr::sync::current_thread_name(), "main");
}

using PanicDeathTest = PanicTest;

// Calls terminate with no exception in flight. A second report would leave with status 7 instead
// of SIGABRT, so the caller's check on the signal also proves that there was just one report.
[[noreturn]] void exit_on_second_report() {
  static int reports = 0;
  vtr::set_panic_hook([](const vtr::PanicInfo& info) {
    std::fprintf(stderr, "HOOK: %.*s\n", static_cast<int>(info.message.size()),
                 info.message.data());
    if (++reports > 1) _exit(7);
  });
  vtr::sync::install_terminate_handler();
  std::terminate();
}

[[gnu::noinline]] void throw_escaped() { throw std::runtime_error("escaped"); }
// The exception cannot leave a noexcept function, so the runtime calls std::terminate while it is
// still the current exception and its text can be reported.
void throw_through_noexcept() noexcept { throw_escaped(); }

TEST_F(PanicDeathTest, TerminateReportsThroughTheHookThenAborts) {
  // In this style the child starts the test program afresh and runs this test up to the statement,
  // instead of going on from a bare fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        vtr::set_panic_hook([](const vtr::PanicInfo& info) {
          std::fprintf(stderr, "HOOK: %.*s\n", static_cast<int>(info.message.size()),
                       info.message.data());
        });
        vtr::sync::install_terminate_handler();
        throw_through_noexcept();
      },
      ::testing::KilledBySignal(SIGABRT), "HOOK: uncaught exception: escaped");
  EXPECT_EXIT(exit_on_second_report(), ::testing::KilledBySignal(SIGABRT),
              "HOOK: terminate called without an active exception");
  // A Panic reaching terminate was reported at its site; a second report would exit with 7.
  EXPECT_EXIT(
      {
        static int reports = 0;
        vtr::set_panic_hook([](const vtr::PanicInfo&) {
          if (++reports > 1) _exit(7);
        });
        vtr::sync::install_terminate_handler();
        std::thread([] { vtr::panic("unguarded thread"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

TEST_F(PanicDeathTest, PanicInsideTheHookAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        vtr::set_panic_hook([](const vtr::PanicInfo&) { vtr::panic("hook broke"); });
        try {
          // An ordinary Panic would be swallowed by the catch below, so the process dies only if a
          // panic raised inside the hook aborts at once.
          vtr::panic("first");
        } catch (...) {
        }
      },
      "panic while running the panic hook");
}

}  // namespace
