/*
 * Runs the file-backed vault through save, load and clear in a scratch folder, checking stored
 * bytes, file modes and where items land. Faults are raised in two ways, through a shared
 * FileVaultFaults object or through marker files in the vault folder, and both have to act on a
 * vault that is already built. Marker files need the folder to exist, so a test either saves first
 * or creates the folder itself.
 */
#include "platform/keychain/file_vault.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

namespace fs = std::filesystem;
using vtr::keychain::FileVault;
using vtr::keychain::FileVaultFaults;
using vtr::keychain::VaultCall;

namespace {

// The process id and test name in `root` keep parallel runs apart. `dir` is named but not created,
// so a first save has to make the folder itself.
class FileVaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("vtr-file-vault-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    dir = root / "vault";
  }
  void TearDown() override { fs::remove_all(root); }

  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type and keeps the setuid, setgid and sticky bits with the
    // permissions, so a stray special bit also fails the comparison.
    return st.st_mode & 07777;
  }
  static void touch(const fs::path& p, const std::string& text = {}) { std::ofstream(p) << text; }

  fs::path root, dir;
};

TEST_F(FileVaultTest, RoundTripReplaceAndClear) {
  FileVault v(dir, "svc", "acct");
  auto none = v.load();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(v.clear().ok()) << "deleting a missing item succeeds";

  ASSERT_TRUE(v.save("one").ok());
  // The explicit length of 9 (3 + 1 + 5) keeps the zero byte and what follows; built from the bare
  // literal, the string would end at "two".
  ASSERT_TRUE(v.save(std::string("two\0bytes", 9)).ok());
  EXPECT_EQ(v.load()->value(), std::string("two\0bytes", 9));
  ASSERT_TRUE(v.clear().ok());
  EXPECT_FALSE(v.load()->has_value());
}

TEST_F(FileVaultTest, FolderIs0700AndItemIs0600EvenWithAnOpenUmask) {
  // With the umask at 0 nothing is masked off, so the modes seen later are those the vault asked
  // for. The umask belongs to the whole process, so it is put back before an assertion can leave
  // the test.
  mode_t old = ::umask(0);
  FileVault v(dir, "svc", "acct");
  auto saved = v.save("secret");
  ::umask(old);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(v.item_path()), 0600u);
  EXPECT_EQ(v.item_path().parent_path(), dir);
}

TEST_F(FileVaultTest, NamesThatLookLikePathsStayInTheFolder) {
  FileVault v(dir, "../svc", "../../acct/x");
  ASSERT_TRUE(v.save("x").ok());
  EXPECT_EQ(v.item_path().parent_path(), dir);
  FileVault other(dir, "svc", "acct");
  EXPECT_FALSE(other.load()->has_value());
}

TEST_F(FileVaultTest, FaultsFailTheCallsTheyName) {
  struct Case {
    const char* name;
    void (*set)(FileVaultFaults&);
    const char* marker;
    bool load_ok, save_ok, clear_ok;
  };
  // The three flags are the expected success of load, save and clear. Clearing counts as a write,
  // so "write" fails it along with save, while "read" fails load alone.
  const Case cases[] = {
      {"locked", [](FileVaultFaults& f) { f.locked = true; }, "fault-locked", false, false, false},
      {"read", [](FileVaultFaults& f) { f.fail_read = true; }, "fault-read", false, true, true},
      {"write", [](FileVaultFaults& f) { f.fail_write = true; }, "fault-write", true, false, false},
  };
  for (const auto& c : cases) {
    for (bool by_marker : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (by_marker ? " by marker file" : " in process"));
      fs::remove_all(dir);
      auto faults = std::make_shared<FileVaultFaults>();
      FileVault v(dir, "svc", "acct", faults);
      // Saved before the fault is raised: this creates the folder for the marker and leaves a
      // known value to look for after the failed save.
      ASSERT_TRUE(v.save("kept").ok());
      if (by_marker) {
        touch(dir / c.marker);
      } else {
        c.set(*faults);
      }
      EXPECT_EQ(v.load().ok(), c.load_ok);
      EXPECT_EQ(v.save("new").ok(), c.save_ok);
      // Under "locked" a load would fail too, so both kinds of fault are lifted to read the item
      // back. The fault is then raised again, or the clear below would run without it.
      if (!c.save_ok) {
        faults->locked = faults->fail_read = faults->fail_write = false;
        fs::remove(dir / c.marker);
        EXPECT_EQ(v.load()->value(), "kept") << "a failed write leaves the item alone";
        by_marker ? touch(dir / c.marker) : c.set(*faults);
      }
      EXPECT_EQ(v.clear().ok(), c.clear_ok);
    }
  }
}

TEST_F(FileVaultTest, OpenPromptHoldsTheCallUntilItCloses) {
  fs::create_directories(dir);
  touch(dir / "prompt-open");
  FileVault v(dir, "svc", "acct");
  // The save needs its own thread, since it blocks while the marker exists. Still pending after
  // 150 ms shows that it waits; the 5 s afterwards is only an upper bound for noticing that the
  // marker is gone.
  auto call = std::async(std::launch::async, [&] { return v.save("late").ok(); });
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
  fs::remove(dir / "prompt-open");
  ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(call.get());
  EXPECT_EQ(v.load()->value(), "late");
}

TEST_F(FileVaultTest, DelayAndCallHookRunBeforeEachCall) {
  fs::create_directories(dir);
  touch(dir / "fault-delay-ms", "120");
  auto faults = std::make_shared<FileVaultFaults>();
  std::vector<VaultCall> seen;
  faults->on_call = [&](VaultCall c) { seen.push_back(c); };
  FileVault v(dir, "svc", "acct", faults);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(v.save("x").ok());
  // The clock starts after the vault is built, so the 120 ms read from the marker file must be
  // spent inside save.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
  ASSERT_TRUE(v.load().ok());
  ASSERT_TRUE(v.clear().ok());
  EXPECT_EQ(seen, (std::vector<VaultCall>{VaultCall::save, VaultCall::load, VaultCall::clear}));
}

}  // namespace
