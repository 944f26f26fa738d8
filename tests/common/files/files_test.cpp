/*
 * Checks that replacing a file is all or nothing: a reader finds the old contents or the new, and
 * a failure leaves the old file with no temporary beside it. Most cases work in a fresh temporary
 * folder and compare its full list of names afterwards, which is how leftovers show up. Failures
 * are matched by the step that broke and its errno, and the write failure is provoked in a child
 * process with a lowered file size limit. The last test covers creating owner-only folders.
 */
#include "common/files/files.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using vtr::files::WriteFailure;
using Step = WriteFailure::Step;

// Bare names without the folder, so tests can compare the whole listing with a literal set.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type bits and keeps the permission, setuid, setgid and sticky bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the umask for a scope: modes are given before it, so each case names the one it runs under.
struct Umask {
  // umask() sets the new mask and returns the previous one, which the destructor puts back. The
  // mask belongs to the whole process, so it also applies to other threads while the scope lasts.
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

TEST(ReplaceFile, TheNewFileHasTheModeGivenAtCreationNotTheOldOne) {
  struct Case {
    mode_t mode, umask, want;
  };
  // The wanted mode is the given one with the umask's bits cleared: 0666 under 022 gives 0644, and
  // 0644 under 077 gives 0600.
  for (const Case& c :
       {Case{0600, 0, 0600}, Case{0644, 0, 0644}, Case{0666, 0, 0666}, Case{0666, 022, 0644}, Case{0644, 077, 0600}}) {
    // to_string prints decimal, so a failure under mode 0600 is labelled 384.
    SCOPED_TRACE(std::to_string(c.mode) + " under umask " + std::to_string(c.umask));
    vtr::test::TempDir dir("vtr-files");
    // 0604 is none of the wanted modes, so a mode carried over from the old file would be noticed.
    const fs::path target = dir.write("item.json", "old", 0604);
    Umask scope(c.umask);
    auto done = vtr::files::replace_file(target, "new text", c.mode);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(vtr::test::read_file(target), "new text");
    EXPECT_EQ(mode_of(target), c.want);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"item.json"}) << "a temporary was left";
  }
}

TEST(ReplaceFile, WritesAFileThatWasNotThereAndAnEmptyOne) {
  for (const std::string& text : std::vector<std::string>{"", std::string(1 << 20, 'x')}) {
    SCOPED_TRACE(text.size());
    vtr::test::TempDir dir("vtr-files");
    ASSERT_TRUE(vtr::files::write_file_replacing(dir / "fresh", text));
    EXPECT_EQ(vtr::test::read_file(dir / "fresh"), text);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"fresh"});
  }
}

TEST(ReplaceFile, ALinkInTheTargetsPlaceIsReplacedNotFollowed) {
  // The dangling case shows that writing does not create the file the link points to; the other
  // shows that an existing one keeps its contents.
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
    vtr::test::TempDir dir("vtr-files");
    const fs::path victim = dir / "victim";
    if (!dangling) vtr::test::write_file(victim, "keep me");
    fs::create_symlink(victim, dir / "target");
    ASSERT_TRUE(vtr::files::replace_file(dir / "target", "written", 0600));
    EXPECT_FALSE(fs::is_symlink(dir / "target"));
    EXPECT_EQ(vtr::test::read_file(dir / "target"), "written");
    if (dangling) {
      EXPECT_FALSE(fs::exists(victim));
    } else {
      EXPECT_EQ(vtr::test::read_file(victim), "keep me");
    }
  }
}

// "<step> <errno>" of a failed replacement, "ok" of one that worked.
std::string outcome(const vtr::Result<void, WriteFailure>& done) {
  if (done) return "ok";
  return std::to_string(static_cast<int>(done.error().step)) + " " + std::to_string(done.error().code);
}

// Builds the expected text through the same formatter, so a case can name a step and an errno
// without knowing the step's number.
std::string outcome(Step step, int code) { return outcome(vtr::err(WriteFailure{step, code})); }

// A replacement in a child process whose file size limit is `limit` bytes, so that the write
// itself fails (EFBIG) without touching this process's limits.
std::string replace_with_size_limit(const fs::path& target, const std::string& text, rlim_t limit) {
  // Carries the child's outcome text back, since the child shares no memory with the test.
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  pid_t pid = ::fork();
  // Ignoring SIGXFSZ makes an oversized write return EFBIG instead of killing the child. The child
  // leaves by _exit so that it does not run the parent's exit handlers or flush its copied
  // buffers.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    const std::string said = outcome(vtr::files::replace_file(target, text, 0644));
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buf[64];
  // Reads until end of file, which comes only once every write end is closed; that is why the
  // parent closes its own copy first.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return said;
}

TEST(ReplaceFile, AFailureLeavesTheOldFileAndNoTemporary) {
  struct Case {
    std::string name;
    std::string want;
    // Makes the replacement fail in its own way, with "item" holding the old contents.
    std::function<std::string(const vtr::test::TempDir&)> fail;
  };
  const std::vector<Case> cases = {
      {"the write fails", outcome(Step::write, EFBIG),
       [](const vtr::test::TempDir& dir) {
         // 4096 bytes against a limit of 1024: the file can be opened and partly filled before a
         // write is refused.
         return replace_with_size_limit(dir / "item", std::string(4096, 'n'), 1024);
       }},
      {"the folder is missing", outcome(Step::create, ENOENT),
       [](const vtr::test::TempDir& dir) {
         return outcome(vtr::files::replace_file(dir / "missing" / "item", "new", 0600));
       }},
      {"a folder is in the way", outcome(Step::replace, EISDIR),
       [](const vtr::test::TempDir& dir) {
         // The folder is given a child so the check below can tell that it survived with its
         // contents.
         fs::create_directories(dir / "folder" / "inside");
         auto said = outcome(vtr::files::replace_file(dir / "folder", "new", 0600));
         EXPECT_TRUE(fs::is_directory(dir / "folder" / "inside"));
         return said;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vtr::test::TempDir dir("vtr-files");
    const fs::path target = dir.write("item", "old contents", 0600);
    EXPECT_EQ(c.fail(dir), c.want);
    EXPECT_EQ(vtr::test::read_file(target), "old contents");
    EXPECT_EQ(mode_of(target), 0600u);
    for (const auto& name : names_in(dir.path())) EXPECT_EQ(name.find("tmp"), std::string::npos) << name;
  }
}

TEST(ReplaceFile, TemporariesLeftByAnEarlierProcessOfTheSamePidAreNoObstacle) {
  vtr::test::TempDir dir("vtr-files");
  std::set<std::string> stale;
  for (int i = 0; i < 10; ++i) {
    // Ten single-digit suffixes keep the names in numeric order, so the name just inserted is the
    // set's last, which the next line takes through rbegin().
    stale.insert(".item.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(i));
    vtr::test::write_file(dir / *stale.rbegin(), "half");
  }
  auto done = vtr::files::replace_file(dir / "item", "whole", 0644);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(vtr::test::read_file(dir / "item"), "whole");
  std::set<std::string> want = stale;
  want.insert("item");
  EXPECT_EQ(names_in(dir.path()), want) << "another process's files are not this write's to remove";
}

TEST(ReplaceFile, TheErrorIsTheSystemsText) {
  vtr::test::TempDir dir("vtr-files");
  auto done = vtr::files::write_file_replacing(dir / "missing" / "item", "x");
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("No such file or directory"), std::string::npos) << done.error();
  EXPECT_NE(done.error().find("(os error 2)"), std::string::npos) << done.error();
}

TEST(ReplaceFile, ConcurrentWritersLeaveAReaderOneWholeFileAtATime) {
  vtr::test::TempDir dir("vtr-files");
  const fs::path target = dir / "shared";
  std::vector<std::string> texts;
  // The (count, char) constructor makes 256 KiB of a single letter per text, so any mixture or cut
  // is unequal to all four.
  for (char c : {'a', 'b', 'c', 'd'}) texts.emplace_back(256 * 1024, c);
  // The file has to exist before the reader starts, or its first read could find nothing.
  ASSERT_TRUE(vtr::files::replace_file(target, texts[0], 0644));
  std::atomic<int> writers_left{static_cast<int>(texts.size())};
  std::vector<std::thread> writers;
  for (const auto& text : texts)
    writers.emplace_back([&, text] {
      // Four writers with 40 rounds each give 160 replacements of one target, all from the same
      // process id.
      for (int i = 0; i < 40; ++i) EXPECT_TRUE(vtr::files::replace_file(target, text, 0644));
      --writers_left;
    });
  const std::set<std::string> whole(texts.begin(), texts.end());
  while (writers_left > 0) {
    const std::string seen = vtr::test::read_file(target);
    if (whole.count(seen)) continue;
    ADD_FAILURE() << "a reader saw " << seen.size() << " bytes of a mixed or partial file";
    // Leaves the loop but not the test: the writers must still be joined, since destroying a
    // joinable std::thread terminates the program.
    break;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"shared"});
}

TEST(PrivateDirs, CreatedOwnerOnlyExistingOnesKeptAndAFileInTheWayIsAnError) {
  vtr::test::TempDir dir("vtr-files");
  {
    // With a umask of 0 nothing is masked off, so the 0700 checked below must come from the
    // function itself.
    Umask scope(0);
    auto made = vtr::files::create_private_dirs(dir / "a" / "b");
    ASSERT_TRUE(made) << made.error();
  }
  for (const fs::path& p : {dir / "a", dir / "a" / "b"}) EXPECT_EQ(mode_of(p), 0700u) << p;
  // Moves "a" away from 0700, so that a later call resetting existing folders would show.
  ASSERT_EQ(::chmod((dir / "a").c_str(), 0755), 0);
  {
    Umask scope(0);
    EXPECT_TRUE(vtr::files::create_private_dirs(dir / "a" / "b" / "c"));
  }
  EXPECT_EQ(mode_of(dir / "a"), 0755u) << "an existing folder is left as it is";
  EXPECT_EQ(mode_of(dir / "a" / "b" / "c"), 0700u);
  vtr::test::write_file(dir / "file", "x");
  // "file" is a regular file, so nothing can be created beneath it.
  auto blocked = vtr::files::create_private_dirs(dir / "file" / "data");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("Not a directory"), std::string::npos) << blocked.error();
  EXPECT_FALSE(vtr::files::create_private_dirs(""));
}

}  // namespace
