// Crash records of the real desktop: panics made on purpose through VELTRANE_TEST_PANIC, and
// the shared crash_queue folder that the real bridge runtime prunes under its own rule.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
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

  // A start of the real bridge runtime that is refused (port 1), so that it writes a record.
  void refused_runtime_start() {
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
  }

  // A panic on the desktop's main thread, run by `wrapper` when one is given; answers its status
  // once the program has ended, after its panic was reported.
  std::optional<vtr::process::ExitStatus> main_panic(const std::vector<std::string>& wrapper = {}) {
    desk_.spawn([](vtr::process::Command& c) { c.set_env("VELTRANE_TEST_PANIC", "main"); }, wrapper);
    auto st = desk_.wait_exit(kLimit);
    EXPECT_TRUE(st) << "the program did not end";
    EXPECT_NE(desk_.stderr_text().find("panic in thread 'main'"), std::string::npos) << desk_.stderr_text();
    return st;
  }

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

// Record names of either program, in the order of their indices (none of them made by the
// desktop here: no version-4 UUID).
std::string record_name(int i) {
  char n[80];
  if (i % 2) std::snprintf(n, sizeof n, "crash-%d-00000000-0000-0000-0000-%012d.json", 1700000000 + i, i);
  else std::snprintf(n, sizeof n, "user-20260101T0000%02d-%08x.json", i, 0xabc00 + i);
  return n;
}

// Both programs keep the newest 50 records of the shared folder under one rule: the regular
// files that bear either program's record name. Nothing else of the folder is theirs to prune.
TEST_F(Crash, BothProgramsPruneTheSharedFolderToTheNewestFifty) {
  const fs::path q = queue();
  fs::create_directories(q);
  for (int i = 0; i < 3; ++i) refused_runtime_start();
  std::vector<std::string> runtime_records;
  for (const auto& n : names_in(q)) runtime_records.push_back(n);
  ASSERT_EQ(runtime_records.size(), 3u) << "the refused starts wrote their records";
  for (std::size_t i = 0; i < runtime_records.size(); ++i) set_mtime(q / runtime_records[i], 3000 + long(i));

  // 47 older records, and entries that neither program counts, older still: a folder and a link
  // of record names, other JSON files, other extensions.
  for (int i = 0; i < 47; ++i) {
    vtr::test::write_file(q / record_name(i), "{}");
    set_mtime(q / record_name(i), 2000 + i);
  }
  const std::string folder = record_name(90), link = record_name(91), kept_outside = "outside.json";
  fs::create_directory(q / folder);
  vtr::test::write_file(desk_.dir() / kept_outside, "x");
  fs::create_symlink(desk_.dir() / kept_outside, q / link);
  const std::vector<std::string> others = {folder, link, "old-100.json", "notes.json", "a.JSON", "b.txt",
                                           "crash-12-00000000.json"};
  for (const auto& other : others) {
    if (!fs::exists(fs::symlink_status(q / other))) vtr::test::write_file(q / other, "x");
    set_mtime(q / other, 1);
  }

  desk_.launch([](vtr::process::Command& c) { c.set_env("VELTRANE_TEST_PANIC", "worker"); });
  // The previous hook reports last, after the record and the pruning.
  ASSERT_TRUE(vtr::test::wait_until([&] { return desk_.stderr_text().find("panic in thread") != std::string::npos; },
                                    kLimit));
  auto after_panic = names_in(q);
  EXPECT_EQ(after_panic.size(), 50u + others.size());
  EXPECT_FALSE(after_panic.count(record_name(0))) << "the oldest record goes";
  EXPECT_TRUE(after_panic.count(record_name(1)));
  for (const auto& kept : others) EXPECT_TRUE(after_panic.count(kept)) << kept;
  for (const auto& r : runtime_records) EXPECT_TRUE(after_panic.count(r)) << r;

  // Each refused start of the bridge adds its record and prunes the oldest one.
  refused_runtime_start();
  refused_runtime_start();
  auto after_runtime = names_in(q);
  EXPECT_EQ(after_runtime.size(), 50u + others.size());
  for (int gone : {1, 2}) EXPECT_FALSE(after_runtime.count(record_name(gone))) << gone;
  EXPECT_TRUE(after_runtime.count(record_name(3)));
  for (const auto& kept : others) EXPECT_TRUE(after_runtime.count(kept)) << kept;
  EXPECT_EQ(desktop_records(q).size(), 1u);
  EXPECT_EQ(vtr::test::read_file(desk_.dir() / kept_outside), "x");
}

// What a path and everything under `outside` are: kinds, modes, sizes, times and link targets.
std::string describe_tree(const fs::path& entry, const fs::path& outside) {
  auto one = [](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return p.string() + " missing\n";
    std::string line = p.string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                       std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    std::error_code ec;
    if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(p, ec).string();
    return line + "\n";
  };
  std::string out = one(entry);
  std::vector<std::string> lines;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(outside, ec), end; !ec && it != end; it.increment(ec))
    lines.push_back(one(it->path()));
  std::sort(lines.begin(), lines.end());
  for (const auto& l : lines) out += l;
  return out;
}

// Anything but a real folder in the place of crash_queue gets no record from either program,
// and neither it nor what a link points to is changed.
TEST_F(Crash, SomethingElseInTheFoldersPlaceIsLeftAsItIs) {
  const fs::path outside = desk_.dir() / "outside";
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a link to a folder of 60 records",
       [&] {
         fs::create_directories(outside / "records");
         ::chmod((outside / "records").c_str(), 0755);
         for (int i = 0; i < 60; ++i) {
           vtr::test::write_file(outside / "records" / record_name(i), "{}");
           ::chmod((outside / "records" / record_name(i)).c_str(), 0644);
           set_mtime(outside / "records" / record_name(i), 2000 + i);
         }
         fs::create_directory_symlink(outside / "records", queue());
       }},
      {"a link to a 0644 file",
       [&] {
         vtr::test::write_file(outside / "file", "mine");
         ::chmod((outside / "file").c_str(), 0644);
         fs::create_symlink(outside / "file", queue());
       }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(queue().c_str(), 0644), 0); }},
      {"a file",
       [&] {
         vtr::test::write_file(queue(), "mine");
         ::chmod(queue().c_str(), 0644);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(outside, ec);
    fs::remove(queue(), ec);
    fs::create_directories(desk_.data());
    fs::create_directories(outside);
    c.make();
    const std::string before = describe_tree(queue(), outside);

    refused_runtime_start();
    EXPECT_EQ(describe_tree(queue(), outside), before) << "after the bridge's record";
    auto st = main_panic();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, std::optional<int>(SIGABRT)) << vtr::process::describe(*st);
    EXPECT_EQ(describe_tree(queue(), outside), before) << "after the desktop's record";
  }
}

// A record that cannot be written whole is no record: on a full filesystem (a small one of its
// own in the folder's place) the panic leaves no file behind.
TEST_F(Crash, AFullFilesystemLeavesNoRecordFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small filesystem needs root";
  fs::create_directories(queue());
  // A container may refuse even root a mount namespace of its own.
  const std::string probe =
      "/usr/bin/unshare --mount --propagation private /bin/sh -c 'mount -t tmpfs -o size=16k vtr-probe \"$0\"' \"" +
      queue().string() + "\" >/dev/null 2>&1";
  if (std::system(probe.c_str()) != 0) GTEST_SKIP() << "this machine gives no mount namespace of its own";
  const fs::path listing = desk_.dir() / "after";
  // In a mount namespace of the program's own: fill the filesystem, run the program, then list
  // what is left while the filesystem is still there.
  const std::string script =
      "mount -t tmpfs -o size=16k,mode=0700 vtr-full \"$0\" || exit 90; "
      "head -c 1048576 /dev/zero > \"$0/filler\" 2>/dev/null; "
      "\"$@\"; status=$?; ls -A \"$0\" > \"" + listing.string() + "\"; exit $status";
  auto st = main_panic({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script,
                        queue().string()});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, std::optional<int>(128 + SIGABRT)) << vtr::process::describe(*st);
  EXPECT_EQ(vtr::test::read_file(listing), "filler\n");
}

}  // namespace
