// Crash records of the real desktop: panics made on purpose through VELTRANE_TEST_PANIC, and
// the shared crash_queue folder that the real bridge runtime prunes under its own rule.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>

#include <regex>
#include <set>

#include "tests/drivers/desktop_launcher.hpp"

namespace {

namespace fs = std::filesystem;
using vtr::test::DesktopLauncher;
using namespace std::chrono_literals;

// For what the desktop does on its own threads or at its end: a loaded machine under the
// sanitizers is slow, and each wait ends as soon as its state holds.
constexpr std::chrono::seconds kLimit{30};

const std::regex kName(R"(crash-(\d+)-([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\.json)");

std::string os_label() {
  struct utsname u {};
  ::uname(&u);
  return "linux-" + std::string(u.machine);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<fs::path> desktop_records(const fs::path& queue) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(queue, ec))
    if (std::regex_match(e.path().filename().string(), kName)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

void set_mtime(const fs::path& p, long secs) {
  struct timeval tv[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::lutimes(p.c_str(), tv), 0) << p;
}

// Checks the record's mode and bytes and that its name carries its time; gives its stack.
std::string expect_record(const fs::path& file) {
  std::smatch m;
  std::string name = file.filename().string();
  EXPECT_TRUE(std::regex_match(name, m, kName)) << name;
  EXPECT_EQ(mode_of(file), 0600u) << name;
  std::string text = vtr::test::read_file(file);
  std::smatch r;
  const std::regex form("\\{\"anonymous\":true,\"app_version\":\"0\\.1\\.47\",\"body\":null,\"contact\":null,"
                        "\"include_account_id\":false,\"install_id\":null,\"kind\":\"crash\",\"logs\":null,"
                        "\"occurred_at_unix\":(\\d+),\"os\":\"" + os_label() + "\",\"stack\":\"([^\"]+)\","
                        "\"title\":\"Desktop panic\"\\}");
  if (!std::regex_match(text, r, form)) {
    ADD_FAILURE() << "not the record's form: " << text;
    return "";
  }
  EXPECT_EQ(r[1].str(), m[1].str()) << "the name carries occurred_at_unix";
  const std::string stack = r[2].str();
  // From the source root; a compiler cache with a base folder may hand the compiler the path
  // from the build folder instead.
  EXPECT_TRUE(std::regex_match(stack, std::regex(R"((\.\./)?desktop/crash/crash\.cpp:\d+:\d+)"))) << stack;
  return stack;
}

// The hook that was there before still reports, at the same place.
std::string panic_line(const std::string& thread, const std::string& stack) {
  return "panic in thread '" + thread + "' at " + stack + ": test panic on ";
}

class Crash : public ::testing::Test {
 protected:
  fs::path queue() const { return desk_.data() / "crash_queue"; }
  DesktopLauncher desk_{{.prefix = "vtr-desktop-e2e"}};
};

TEST_F(Crash, AWorkerPanicLeavesOneRecordAndTheProgramRuns) {
  desk_.launch([](vtr::process::Command& c) { c.set_env("VELTRANE_TEST_PANIC", "worker"); });
  ASSERT_TRUE(vtr::test::wait_until([&] { return desktop_records(queue()).size() == 1; }, kLimit));
  EXPECT_EQ(mode_of(queue()), 0700u);
  ASSERT_TRUE(vtr::test::wait_until([&] { return desk_.stderr_text().find("panic in thread") != std::string::npos; },
                                    kLimit));
  std::string stack = expect_record(desktop_records(queue())[0]);
  EXPECT_NE(desk_.stderr_text().find(panic_line("test-panic-0", stack)), std::string::npos) << desk_.stderr_text();
  EXPECT_TRUE(desk_.invoke("main", "is_desktop").resolved);
}

TEST_F(Crash, TwoThreadsAtOnceLeaveTwoRecords) {
  // An existing folder with a wider mode is narrowed.
  fs::create_directories(queue());
  ::chmod(queue().c_str(), 0755);
  desk_.launch([](vtr::process::Command& c) { c.set_env("VELTRANE_TEST_PANIC", "threads"); });
  ASSERT_TRUE(vtr::test::wait_until([&] { return desktop_records(queue()).size() == 2; }, kLimit));
  EXPECT_EQ(mode_of(queue()), 0700u);
  auto records = desktop_records(queue());
  ASSERT_TRUE(vtr::test::wait_until([&] {
    std::string err = desk_.stderr_text();
    return err.find("'test-panic-0'") != std::string::npos && err.find("'test-panic-1'") != std::string::npos;
  }, kLimit));
  EXPECT_NE(records[0].filename(), records[1].filename());
  std::string err = desk_.stderr_text();
  for (const auto& r : records) {
    std::string stack = expect_record(r);
    EXPECT_NE(err.find(panic_line("test-panic-0", stack)), std::string::npos) << err;
    EXPECT_NE(err.find(panic_line("test-panic-1", stack)), std::string::npos) << err;
  }
  EXPECT_TRUE(desk_.invoke("main", "is_desktop").resolved);
}

TEST_F(Crash, AMainThreadPanicEndsTheProgramAfterItsRecord) {
  desk_.spawn([](vtr::process::Command& c) { c.set_env("VELTRANE_TEST_PANIC", "main"); });
  auto st = desk_.wait_exit(kLimit);
  ASSERT_TRUE(st) << "the program did not end";
  EXPECT_EQ(st->signal, std::optional<int>(SIGABRT)) << vtr::process::describe(*st);
  auto records = desktop_records(queue());
  ASSERT_EQ(records.size(), 1u);
  std::string stack = expect_record(records[0]);
  EXPECT_NE(desk_.stderr_text().find(panic_line("main", stack)), std::string::npos) << desk_.stderr_text();
}

TEST_F(Crash, AnUnwritableFolderGetsNoRecordAndThePanicStillEndsTheProgram) {
  // The program runs as nobody; the data folder and its crash_queue stay root's.
  fs::permissions(desk_.dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(queue());
  ::chmod(desk_.data().c_str(), 0755);
  ::chmod(queue().c_str(), 0755);
  desk_.spawn([](vtr::process::Command& c) { c.set_env("VELTRANE_TEST_PANIC", "main"); },
              {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  auto st = desk_.wait_exit(kLimit);
  ASSERT_TRUE(st) << "the program did not end";
  EXPECT_EQ(st->signal, std::optional<int>(SIGABRT)) << vtr::process::describe(*st) << "\n" << desk_.stderr_text();
  EXPECT_TRUE(std::regex_search(desk_.stderr_text(), std::regex(R"(panic in thread 'main' at (\.\./)?desktop/crash/crash\.cpp:)")))
      << desk_.stderr_text();
  EXPECT_TRUE(names_in(queue()).empty());
  EXPECT_EQ(mode_of(queue()), 0755u);
}

// Both programs keep the newest 50 records of the shared folder, each by its own count: the
// desktop counts every entry whose extension is exactly "json", the bridge the files ending
// ".json".
TEST_F(Crash, BothProgramsPruneTheSharedFolderToTheNewestFifty) {
  const fs::path q = queue();
  fs::create_directories(q);
  auto refused_runtime_start = [&] {
    vtr::process::Command rt(std::string(VTR_BIN_DIR) + "/veltrane-runtime",
                             {"--role", "bridge", "--port", "1", "--data-dir", desk_.data().string()});
    rt.clear_env()
        .set_env("PATH", "/usr/bin:/bin")
        .set_env("HOME", (desk_.dir() / "home").string())
        .set_env("VELTRANE_DATA_DIR", desk_.data().string())
        .set_env("BRIDGE_AUTH_OWNER", "native")
        .set_stdout(vtr::process::Stdio::null)
        .set_stderr(vtr::process::Stdio::null);
    auto child = vtr::process::spawn(rt);
    ASSERT_TRUE(child) << child.error();
    auto st = child->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, std::optional<int>(1));
  };
  for (int i = 0; i < 3; ++i) refused_runtime_start();
  std::vector<std::string> runtime_records;
  for (const auto& n : names_in(q)) runtime_records.push_back(n);
  ASSERT_EQ(runtime_records.size(), 3u) << "the refused starts wrote their records";
  for (std::size_t i = 0; i < runtime_records.size(); ++i) set_mtime(q / runtime_records[i], 3000 + long(i));

  // 46 older records, a folder among them, and two entries that neither program counts.
  for (int i = 0; i < 46; ++i) {
    fs::path f = q / ("old-" + std::to_string(100 + i) + ".json");
    vtr::test::write_file(f, "{}");
    set_mtime(f, 2000 + i);
  }
  fs::create_directory(q / "folder.json");
  set_mtime(q / "folder.json", 2010);
  for (const char* other : {"a.JSON", "b.txt"}) {
    vtr::test::write_file(q / other, "x");
    set_mtime(q / other, 1);
  }

  desk_.launch([](vtr::process::Command& c) { c.set_env("VELTRANE_TEST_PANIC", "worker"); });
  // The previous hook reports last, after the record and the pruning.
  ASSERT_TRUE(vtr::test::wait_until([&] { return desk_.stderr_text().find("panic in thread") != std::string::npos; },
                                    kLimit));
  auto after_panic = names_in(q);
  EXPECT_EQ(after_panic.size(), 52u);
  EXPECT_FALSE(after_panic.count("old-100.json")) << "the oldest file goes";
  for (const char* kept : {"old-101.json", "folder.json", "a.JSON", "b.txt"}) EXPECT_TRUE(after_panic.count(kept)) << kept;
  for (const auto& r : runtime_records) EXPECT_TRUE(after_panic.count(r)) << r;

  // The bridge counts 49 files: its first record makes 50, its second prunes the oldest
  // desktop-made file; the folder is not its to count.
  refused_runtime_start();
  EXPECT_EQ(names_in(q).size(), 53u);
  refused_runtime_start();
  auto after_runtime = names_in(q);
  EXPECT_EQ(after_runtime.size(), 53u);
  EXPECT_FALSE(after_runtime.count("old-101.json"));
  for (const char* kept : {"old-102.json", "folder.json", "a.JSON", "b.txt"}) EXPECT_TRUE(after_runtime.count(kept)) << kept;
  EXPECT_EQ(desktop_records(q).size(), 1u);
}

}  // namespace
