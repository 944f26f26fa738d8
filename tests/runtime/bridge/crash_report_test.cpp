/*
 * Checks the crash report queue on disk and the hooks that feed it. Reports are built, written as
 * JSON files under a temporary data directory and read back, along with the install id,
 * preferences and log excerpts kept there. The hook tests let a child process fail through gtest's
 * death tests; the parent then reads the files the child left in the shared directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include "common/sync/panic.hpp"
#include "common/sync/thread.hpp"
#include "runtime/bridge/crash_report.hpp"
#include "tests/runtime/bridge/test_support.hpp"

namespace {

using namespace vtr::bridge::crash_report;
namespace fs = std::filesystem;
using bridge_test::TempDir;

// Binary mode keeps the bytes exact for whole-file comparisons. A file that can't be opened reads
// as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes parent folders as needed and replaces old content. The temporary stream closes at the end
// of its statement, so the text is on file before the return.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Directory order is unspecified, hence the sort. Throws if the queue folder does not exist.
std::vector<fs::path> records(const fs::path& data) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(data / "crash_queue")) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

unsigned mode_of(const fs::path& p) {
  // Zeroed first, so a failed stat yields mode 0, which matches no expected value.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Pins the record byte for byte, so a change in key order, indentation or the final newline fails
// here.
TEST(CrashRecord, ExactFormNameAndModes) {
  TempDir data;
  bridge_test::ScopedEnv env;
  // The spaces must be gone in the record, which shows 0.1.47.
  env.set("VELTRANE_APP_VERSION", " 0.1.47 ");
  PayloadArgs a;
  a.kind = "crash";
  a.stack = "trace \xc3\xa9";
  a.title = "Desktop crash";
  // Given here but null in the expected record, because a crash report drops the contact. The
  // empty body turns into null too.
  a.contact = "me@example.com";
  a.body = "";
  a.occurred_at = "2026-12-14T13:38:08Z";
  a.data_dir = data.path();
  auto record = build_payload(a);
  ASSERT_TRUE(record) << record.error();
  auto path = enqueue(*record, data.path());
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(std::regex_match(path->filename().string(), std::regex(R"(crash-\d{8}T\d{6}-[0-9a-f]{8}\.json)")));
  EXPECT_EQ(mode_of(data.path() / "crash_queue"), 0700u);
  EXPECT_EQ(mode_of(*path), 0600u);
  std::string id = read(data.path() / "crash_install_id.txt");
  // A 36-character id plus the newline, which is why the record is compared with the first 36
  // only.
  ASSERT_EQ(id.size(), 37u);
  EXPECT_EQ(id.back(), '\n');
  std::string want = "{\n  \"kind\": \"crash\",\n  \"app_version\": \"0.1.47\",\n  \"os\": \"" + os_label() +
                     "\",\n  \"occurred_at\": \"2026-12-14T13:38:08Z\",\n  \"stack\": \"trace \\u00e9\",\n"
                     "  \"title\": \"Desktop crash\",\n  \"body\": null,\n  \"logs\": null,\n  \"contact\": null,\n"
                     "  \"install_id\": \"" + id.substr(0, 36) + "\",\n  \"include_account_id\": false,\n"
                     "  \"anonymous\": true\n}\n";
  EXPECT_EQ(read(*path), want);
}

// Clipped text ends in three dots that count towards the limit: 63997 + 3 = 64000 for the stack
// and 197 + 3 = 200 for the title. A user report keeps its contact, unlike a crash.
TEST(CrashRecord, ClippingKindsAndUserContact) {
  TempDir data;
  PayloadArgs a;
  a.kind = "user";
  a.stack = std::string(70000, 's');
  a.title = std::string(199, 't') + "\xc3\xa9\xc3\xa9";  // 201 characters
  a.contact = "me";
  a.include_account_id = true;
  a.data_dir = data.path();
  auto r = build_payload(a);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["stack"], std::string(63997, 's') + "...");
  EXPECT_EQ((*r)["title"], std::string(197, 't') + "...");
  EXPECT_EQ((*r)["contact"], "me");
  EXPECT_EQ((*r)["anonymous"], false);
  a.kind = "other";
  // An unknown kind comes back as an error value, not an exception.
  auto bad = build_payload(a);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "kind must be crash or user");
}

TEST(CrashRecord, InstallIdAndPreferences) {
  TempDir data;
  // A file of nothing but whitespace counts as having no id, so a new random one is made.
  write(data.path() / "crash_install_id.txt", " \n");
  auto id = install_id(data.path());
  ASSERT_TRUE(id);
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The second call must return the same id, which proves the first one stored it.
  EXPECT_EQ(install_id(data.path()).value(), *id);

  // The stored value is read by truthiness: 1 counts as true and an empty string as false. A
  // missing file, broken JSON or a non-object falls back to false.
  struct Case {
    const char* file;  // nullptr: missing
    bool want;
  } cases[] = {{nullptr, false}, {"[true]", false}, {"{oops", false}, {R"({"include_account_id": 1})", true},
               {R"({"include_account_id": ""})", false}, {R"({"include_account_id": true})", true}};
  for (const auto& c : cases) {
    fs::remove(data.path() / "crash_report_prefs.json");
    if (c.file) write(data.path() / "crash_report_prefs.json", c.file);
    EXPECT_EQ(load_prefs(data.path())["include_account_id"], c.want) << (c.file ? c.file : "missing");
  }
  ASSERT_TRUE(save_prefs(true, data.path()));
  EXPECT_EQ(read(data.path() / "crash_report_prefs.json"), "{\n  \"include_account_id\": true\n}\n");
}

// Only the two programs' record names count; anything else in the folder is never pruned.
TEST(CrashRecord, PruneKeepsNewestFiftyOfBothPrograms) {
  TempDir data;
  fs::path q = queue_dir(data.path()).value();
  // An hour back, so that the record enqueued later is clearly the newest.
  auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Odd numbers give one program's name form and even numbers the other's, so the limit has to
  // cover both together.
  auto name = [](int i) {
    char n[80];
    if (i % 2) std::snprintf(n, sizeof n, "crash-%d-00000000-0000-4000-8000-%012d.json", 1700000000 + i, i);
    else std::snprintf(n, sizeof n, "user-20260101T0000%02d-%08x.json", i, 0xabc00 + i);
    return std::string(n);
  };
  for (int i = 0; i < 50; ++i) {
    write(q / name(i), "{}");
    // File times rise with i. By name, the crash- file of i = 1 would sort first, so losing i = 0
    // instead shows that age decides.
    fs::last_write_time(q / name(i), base + std::chrono::seconds(i));
  }
  // Near misses of the record names, such as upper-case hex or a missing prefix. They are made
  // older than all records, so they would be the first to go if they counted.
  const char* others[] = {"notes.txt", "notes.json", "crash-100.json", "crash-1-0000.json",
                          "user-20260101T000000-ABCDEF01.json", "-20260101T000000-abcdef01.json"};
  for (const char* other : others) {
    write(q / other, "kept");
    fs::last_write_time(q / other, base - std::chrono::seconds(10));
  }
  // The 51st record, which pushes out exactly one: the oldest.
  auto path = enqueue_crash(nullptr, std::string("trace"), data.path());
  ASSERT_TRUE(path) << path.error();
  EXPECT_FALSE(fs::exists(q / name(0)));
  EXPECT_TRUE(fs::exists(q / name(1)));
  EXPECT_TRUE(fs::exists(*path));
  for (const char* other : others) EXPECT_TRUE(fs::exists(q / other)) << other;
  EXPECT_EQ(records(data.path()).size(), 50u + std::size(others));
}

TEST(CrashRecord, SafeLogsInOrderWithinTheLimit) {
  TempDir data;
  write(data.path() / "runtime.log", "0123456789");
  write(data.path() / "logs" / "runtime.log", "   \n");
  write(data.path() / "logs" / "core.log", "abcdef\xff");
  // The whitespace-only log gets no section, and the invalid byte 0xff becomes the replacement
  // character.
  EXPECT_EQ(collect_safe_logs(data.path(), 100), "--- runtime.log ---\n0123456789\n--- core.log ---\nabcdef\xef\xbf\xbd");
  // The limit covers the headings too: "--- runtime." is exactly 12 characters.
  EXPECT_EQ(collect_safe_logs(data.path(), 12), "--- runtime.");
  write(data.path() / "runtime.log", "0123456789ABCDEF");
  EXPECT_EQ(collect_safe_logs(data.path(), 16).substr(0, 16), "--- runtime.log ");
  auto path = enqueue_user_report("Title", "Body", std::string("me"), true, false, data.path());
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename().string().rfind("user-", 0), 0u);
  EXPECT_NE(read(*path).find("--- core.log ---"), std::string::npos);
}

// The handlers are installed twice, yet one record is expected. The block runs in a child process,
// so its environment change does not reach the parent, and the message must still appear on the
// child's stderr.
TEST(CrashHooks, UncaughtErrorWritesARecordBeforeTheProcessEnds) {
  TempDir data;
  EXPECT_DEATH(
      {
        ::setenv("VELTRANE_DATA_DIR", data.path().c_str(), 1);
        install_exception_handlers();
        install_exception_handlers();
        std::thread([] { throw std::runtime_error("boom-uncaught"); }).join();
      },
      "boom-uncaught");
  auto files = records(data.path());
  ASSERT_EQ(files.size(), 1u);
  std::string text = read(files[0]);
  EXPECT_NE(text.find("std::runtime_error: boom-uncaught"), std::string::npos) << text;
  EXPECT_NE(text.find("\"title\": \"Desktop crash\""), std::string::npos);
}

// The panic ends the thread, not the process: exit code 7 is reached only if join() returns
// afterwards.
TEST(CrashHooks, PanicEndingAThreadWritesOneRecord) {
  TempDir data;
  EXPECT_EXIT(
      {
        ::setenv("VELTRANE_DATA_DIR", data.path().c_str(), 1);
        install_exception_handlers();
        vtr::sync::spawn_thread("worker-x", [] { vtr::panic("thread went wrong"); }).join();
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "thread went wrong");
  auto files = records(data.path());
  ASSERT_EQ(files.size(), 1u);
  // The record names the thread as it was given to spawn_thread.
  EXPECT_NE(read(files[0]).find("panic in thread 'worker-x'"), std::string::npos);
}

}  // namespace
