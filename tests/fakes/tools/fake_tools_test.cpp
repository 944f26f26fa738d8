/*
 * Runs the fake tools as real child processes and checks their answers, their logs and the removal
 * of their folder. Each test owns a FakeBin, so call counts and logs start empty, and call() takes
 * one tool run from spawn to exit status.
 */
#include "tests/fakes/tools/fake_tools.hpp"

#include <signal.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/process/process.hpp"

using nlohmann::json;
using vtr::process::Command;

namespace {

struct Answer {
  std::string out;
  vtr::process::ExitStatus status;
};

Answer call(const vtr::fakes::FakeBin& bin, const std::string& name, std::vector<std::string> args,
            const std::string& input = "") {
  Command c(bin.dir() + "/" + name, std::move(args));
  c.set_stdin(vtr::process::Stdio::pipe).set_stdout(vtr::process::Stdio::pipe);
  auto child = vtr::process::spawn(c);
  EXPECT_TRUE(child.ok());
  EXPECT_TRUE(vtr::process::write_all(child->stdin_pipe().get(), input).ok());
  // Closing the pipe gives a tool that reads its stdin the end of input; otherwise it would wait
  // while the loop below waits for its output.
  child->stdin_pipe().reset();
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(child->stdout_pipe().get(), buf, sizeof buf)) > 0) out.append(buf, n);
  // The wait comes after the output has ended, so a child blocked on a full pipe cannot stall the
  // test.
  return {out, child->wait().value()};
}

TEST(FakeTools, AnswersFollowMatchThenCallOrderThenDefaults) {
  vtr::fakes::FakeBin bin;
  bin.add("git", {{"stdout", "default\n"},
                  {"exit_code", 9},
                  {"match", {{{"args", {"status", "--porcelain"}}, {"stdout", " M a.txt\n"}}}},
                  {"responses", {{{"stdout", "first\n"}}, {{"stdout", "later\n"}, {"exit_code", 2}}}}});
  struct Step {
    std::vector<std::string> args;
    std::string out;
    int code;
  } steps[] = {
      {{"log"}, "first\n", 9},
      {{"status", "--porcelain", "-z"}, " M a.txt\n", 9},
      {{"log"}, "later\n", 2},
      {{"status"}, "later\n", 2},  // a shorter argument list does not match
  };
  for (auto& st : steps) {
    auto a = call(bin, "git", st.args);
    EXPECT_EQ(a.out, st.out);
    EXPECT_EQ(a.status.code, st.code);
  }
  EXPECT_EQ(bin.calls("git").size(), 4u);

  bin.set_state("git", {{"stdout", "replaced\n"}});
  EXPECT_EQ(call(bin, "git", {}).out, "replaced\n");
}

TEST(FakeTools, LogsWhatTheCallSawAndActsOnTheScript) {
  vtr::fakes::FakeBin bin;
  std::string written = bin.file("changed.txt");
  // The tool ends by a signal, yet its log entry and the file it writes are both expected to be
  // complete.
  bin.add("agent", {{"record_env", {"VTR_SET", "VTR_ABSENT"}},
                    {"read_stdin", true},
                    {"write_files", {{written, "new text"}}},
                    {"exit_signal", SIGTERM}});
  ::setenv("VTR_SET", "value", 1);
  auto a = call(bin, "agent", {"run"}, "prompt text");
  EXPECT_EQ(a.status.signal, SIGTERM);

  auto log = bin.calls("agent").at(0);
  // A variable that was asked for but not set is logged as null, not left out.
  EXPECT_EQ(log["env"], json({{"VTR_SET", "value"}, {"VTR_ABSENT", nullptr}}));
  EXPECT_EQ(log["stdin"], "prompt text");
  EXPECT_EQ(log["stdin_tty"], false);
  std::ifstream in(written);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "new text");
}

TEST(FakeTools, ScratchFolderGoesWithTheKit) {
  std::string root;
  {
    vtr::fakes::FakeBin bin;
    // A copy is taken because root() returns a reference into bin, which ends with this block.
    root = bin.root();
    bin.add("open");
    EXPECT_EQ(bin.path_first("/bin"), bin.dir() + ":/bin");
    EXPECT_EQ(vtr::process::find_executable("open", bin.dir()), bin.dir() + "/open");
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
