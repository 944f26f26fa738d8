// Replacing a program folder with a backup that is restored when the installer fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/process/process.hpp"
#include "desktop/update/install.hpp"
#include "tests/fakes/update/update_fixtures.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vtr::update_install;

struct Scratch {
  vtr::test::TempDir dir{"vtr-recovery"};
  fs::path parent = dir / "Applications";
  fs::path app = parent / "Program";
  Scratch() {
    dir.write("Applications/Program/veltrane-desktop", "old desktop", 0755);
    dir.write("Applications/Program/binaries/veltrane-runtime", "old runtime", 0700);
    fs::create_symlink("binaries/veltrane-runtime", app / "runtime-link");
  }
  std::pair<ino_t, ino_t> identity() const {
    struct stat folder {}, desktop {};
    ::lstat(app.c_str(), &folder);
    ::lstat((app / "veltrane-desktop").c_str(), &desktop);
    return {folder.st_ino, desktop.st_ino};
  }
  // The names in the parent folder besides the program folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(parent))
      if (e.path() != app) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST(Recovery, InstallerOutcomes) {
  struct Case {
    const char* name;
    Installer installer;
    bool ok;
    const char* says;
  } cases[] = {
      {"installs", [](const fs::path& a, const fs::path&) {
         vtr::test::write_file(a / "veltrane-desktop", "new desktop");
         return vtr::Status();
       }, true, nullptr},
      {"fails untouched", [](const fs::path&, const fs::path&) { return vtr::Status(vtr::err("broken tar")); }, false,
       kRestored},
      {"half-written then fails", [](const fs::path& a, const fs::path&) {
         vtr::test::write_file(a / "veltrane-desktop", "half");
         return vtr::Status(vtr::err("broken tar"));
       }, false, kRestored},
      {"deletes the folder then fails", [](const fs::path& a, const fs::path&) {
         fs::remove_all(a);
         return vtr::Status(vtr::err("gone"));
       }, false, kRestored},
      {"leaves a file in its place", [](const fs::path& a, const fs::path&) {
         fs::remove_all(a);
         vtr::test::write_file(a, "not a folder");
         return vtr::Status(vtr::err("odd"));
       }, false, kRestored},
      {"swaps a new folder in, then fails", [](const fs::path& a, const fs::path& backup) {
         vtr::test::write_file(backup / "new", "new program");
         fs::rename(a, backup / "old");
         fs::rename(backup / "new", a);
         return vtr::Status(vtr::err("late"));
       }, false, kRestored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    const std::string before = vtr::fakes::tree_digest(s.app);
    const auto was = s.identity();
    auto r = install_with_recovery(s.app, c.installer);
    EXPECT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(vtr::test::read_file(s.app / "veltrane-desktop"), "new desktop");
    } else {
      EXPECT_EQ(r.error(), c.says);
      EXPECT_EQ(vtr::fakes::tree_digest(s.app), before);
      // A folder the installer never touched is not swapped for the copy.
      EXPECT_EQ(s.identity() == was, std::string_view(c.name) == "fails untouched");
    }
    EXPECT_TRUE(s.leftovers().empty());
  }
}

TEST(Recovery, WithoutAnAtomicExchangeTheCopyStillComesBack) {
  Scratch s;
  const std::string before = vtr::fakes::tree_digest(s.app);
  Ops ops;
  ops.exchange = [](const char*, const char*) {
    errno = EINVAL;
    return -1;
  };
  auto r = install_with_recovery(s.app, [](const fs::path& a, const fs::path&) {
    vtr::test::write_file(a / "veltrane-desktop", "half");
    return vtr::Status(vtr::err("broken tar"));
  }, ops);
  EXPECT_EQ(r.error(), kRestored);
  EXPECT_EQ(vtr::fakes::tree_digest(s.app), before);
  EXPECT_TRUE(s.leftovers().empty());
}

TEST(Recovery, ARestoreThatFailsKeepsTheBackupForGood) {
  struct Case {
    const char* name;
    Installer installer;
  } cases[] = {
      {"the folder is gone", [](const fs::path& a, const fs::path&) {
         fs::remove_all(a);
         return vtr::Status(vtr::err("gone"));
       }},
      {"the folder was changed", [](const fs::path& a, const fs::path&) {
         vtr::test::write_file(a / "veltrane-desktop", "half");
         return vtr::Status(vtr::err("broken tar"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    const std::string before = vtr::fakes::tree_digest(s.app);
    Ops ops;
    ops.rename = ops.exchange = [](const char*, const char*) {
      errno = EACCES;
      return -1;
    };
    auto r = install_with_recovery(s.app, c.installer, ops);
    ASSERT_FALSE(r.ok());
    auto left = s.leftovers();
    ASSERT_EQ(left.size(), 1u);
    const fs::path kept = s.parent / left[0] / "previous.app";
    EXPECT_EQ(r.error(), "The update failed and automatic recovery could not finish. The previous app is preserved at " +
                             kept.string() + ". Keep this window open and restore that app before restarting.");
    EXPECT_EQ(vtr::fakes::tree_digest(kept), before);
    // The user was told to restore from it: a later start keeps it.
    EXPECT_EQ(clear_leftovers(s.app), 0u);
    EXPECT_EQ(vtr::fakes::tree_digest(kept), before);
  }
}

TEST(Recovery, RefusalsBeforeTheInstaller) {
  int runs = 0;
  Installer counting = [&](const fs::path&, const fs::path&) {
    ++runs;
    return vtr::Status();
  };
  struct Case {
    const char* name;
    std::function<fs::path(Scratch&)> target;
    Ops ops;
    const char* error;
  } cases[] = {
      {"missing", [](Scratch& s) { return s.parent / "Absent"; }, {}, kMissing},
      {"symbolic link", [](Scratch& s) {
         fs::create_directory_symlink(s.app, s.parent / "Link");
         return s.parent / "Link";
       }, {}, kSymlinked},
      {"root", [](Scratch&) { return fs::path("/"); }, {}, kLocationInvalid},
      {"copy fails", [](Scratch& s) { return s.app; },
       Ops{[](const fs::path&, const fs::path&) { return vtr::Status(vtr::err(kCopyFailed)); }, Ops{}.rename}, kCopyFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    const fs::path target = c.target(s);
    const auto before = s.leftovers();
    auto r = install_with_recovery(target, counting, c.ops);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error);
    EXPECT_EQ(s.leftovers(), before);
  }
  EXPECT_EQ(runs, 0);
}

TEST(Recovery, CopyToolFailures) {
  Scratch s;
  EXPECT_TRUE(copy_bundle(s.app, s.parent / "Copy").ok());
  EXPECT_EQ(vtr::fakes::tree_digest(s.parent / "Copy"), vtr::fakes::tree_digest(s.app));
  EXPECT_EQ(copy_bundle(s.dir / "absent", s.parent / "Copy2").error(), kCopyFailed);
  vtr::process::ToolPaths::global().set("cp", (s.dir / "no-such-tool").string());
  EXPECT_EQ(copy_bundle(s.app, s.parent / "Copy3").error(), kCopyNotStarted);
  vtr::process::ToolPaths::global().remove("cp");
}

TEST(Leftovers, AStartRemovesOnlyWhatAKilledInstallationOfItsOwnLeft) {
  Scratch s;
  const std::string stale = ".quorlin-update-3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  const std::string held = ".quorlin-update-7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const std::string others = ".quorlin-update-16fd2706-8baf-433b-82eb-8c7fada847da";
  const std::string link = ".quorlin-update-886313e1-3b8a-4372-9b90-0c9aee199e5d";
  const std::string upper = ".quorlin-update-6FA459EA-EE8A-4CA4-894E-DB77E160355E";
  s.dir.write("Applications/" + stale + "/previous.app/binaries/veltrane-runtime", "copy", 0700);
  s.dir.write("Applications/" + stale + "/unpacked/Program/docs/notes", "x", 0444);
  ::chmod((s.parent / stale / "unpacked/Program/docs").c_str(), 0555);
  s.dir.write("elsewhere/file", "not the installer's");
  fs::create_directory_symlink(s.dir / "elsewhere", s.parent / stale / "previous.app/out");
  std::vector<std::string> kept = {held, link, upper, ".quorlin-update-notes"};
  // Another user's folder, where the test may make one.
  if (::geteuid() == 0) kept.push_back(others);
  for (const auto& name : kept)
    if (name != link) s.dir.write("Applications/" + name + "/file", "x");
  fs::create_directory_symlink(s.dir / "elsewhere", s.parent / link);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((s.parent / others).c_str(), 65534, 65534), 0);
  }
  // An installation still running holds its folder.
  const int lock = ::open((s.parent / held).c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  EXPECT_EQ(clear_leftovers(s.app), 1u);
  ::close(lock);
  auto left = s.leftovers();
  std::sort(left.begin(), left.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
  EXPECT_EQ(vtr::test::read_file(s.dir / "elsewhere/file"), "not the installer's");
  EXPECT_TRUE(fs::exists(s.app / "binaries/veltrane-runtime"));
  // Once that installation has ended, its folder goes too.
  EXPECT_EQ(clear_leftovers(s.app), 1u);
}

TEST(ProgramFolder, TheRunningProgramsOwnFolderWhenItHoldsTheRuntime) {
  vtr::test::TempDir dir("vtr-app-folder");
  dir.write("A/veltrane-desktop", "x", 0755);
  dir.write("A/binaries/veltrane-runtime", "x", 0755);
  dir.write("B/veltrane-desktop", "x", 0755);
  EXPECT_EQ(*current_app(dir / "A/veltrane-desktop"), dir / "A");
  EXPECT_EQ(current_app(dir / "B/veltrane-desktop").error(), kNotInstalled);
  EXPECT_EQ(current_app(std::nullopt).error(), kNotLocated);
}

}  // namespace
