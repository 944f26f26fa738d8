// Replacing a program folder with a backup that is restored when the installer fails.
#include <gtest/gtest.h>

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    const std::string before = vtr::fakes::tree_digest(s.app);
    auto r = install_with_recovery(s.app, c.installer);
    EXPECT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(vtr::test::read_file(s.app / "veltrane-desktop"), "new desktop");
    } else {
      EXPECT_EQ(r.error(), c.says);
      EXPECT_EQ(vtr::fakes::tree_digest(s.app), before);
    }
    EXPECT_TRUE(s.leftovers().empty());
  }
}

TEST(Recovery, ARestoreThatFailsKeepsTheBackup) {
  Scratch s;
  const std::string before = vtr::fakes::tree_digest(s.app);
  Ops ops;
  ops.rename = [](const char*, const char*) {
    errno = EACCES;
    return -1;
  };
  auto r = install_with_recovery(s.app, [](const fs::path& a, const fs::path&) {
    fs::remove_all(a);
    return vtr::Status(vtr::err("gone"));
  }, ops);
  ASSERT_FALSE(r.ok());
  auto left = s.leftovers();
  ASSERT_EQ(left.size(), 1u);
  const fs::path kept = s.parent / left[0] / "previous.app";
  EXPECT_EQ(r.error(), "The update failed and automatic recovery could not finish. The previous app is preserved at " +
                           kept.string() + ". Keep this window open and restore that app before restarting.");
  EXPECT_EQ(vtr::fakes::tree_digest(kept), before);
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
