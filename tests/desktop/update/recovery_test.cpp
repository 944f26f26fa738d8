// Replacing a program folder with a backup that is restored when the installer fails, and the
// start's sweep of what a killed installation left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "common/process/process.hpp"
#include "desktop/update/install.hpp"
#include "tests/fakes/update/update_fixtures.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vtr::update_install;

// Runs installations and start-up sweeps on real folders in a temporary directory, with lambdas as
// installers and Ops replacing single system operations. An installation copies the program into a
// backup folder beside it, leaves a record in the data folder and calls the installer with both
// paths; on failure the copy is put back. The sweep later uses the record to recognise the folder
// of a killed run. Tests therefore compare three things: the program's contents, the names left
// beside it and the number of records. Each table row builds its own Scratch, so no row sees
// another's remains.
std::string preserved_at(const fs::path& p) {
  return "The update failed and automatic recovery could not finish. The previous app is preserved at " + p.string() +
         ". Keep this window open and restore that app before restarting.";
}

struct Scratch {
  // The paths below are built from this member, so it has to stay declared first.
  vtr::test::TempDir dir{"vtr-recovery"};
  fs::path parent = dir / "Applications";
  fs::path app = parent / "Program";
  fs::path data = dir / "data";
  Scratch() {
    dir.write("Applications/Program/veltrane-desktop", "old desktop", 0755);
    dir.write("Applications/Program/binaries/veltrane-runtime", "old runtime", 0700);
    // A relative link, so it resolves within whichever copy of the folder it sits in.
    fs::create_symlink("binaries/veltrane-runtime", app / "runtime-link");
  }
  // Inode numbers tell the original folder from a copy with the same contents, which a digest
  // cannot do.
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
    // Directory order is unspecified; sorting lets two listings be compared directly.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::size_t records() const {
    std::error_code ec;
    std::size_t n = 0;
    // A records folder that does not exist sets ec and counts as zero records.
    for (auto it = fs::directory_iterator(data / kRecordsFolder, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
  // What an installation killed while its installer ran left beside the program folder.
  fs::path killed_installation() const {
    // Folders already present are remembered, so that just the one made by the killed run is
    // returned.
    const auto before = leftovers();
    // A child process is needed because SIGKILL runs no destructors or cleanup: the backup folder
    // and the record stay exactly as a real kill would leave them.
    const pid_t pid = ::fork();
    if (pid == 0) {
      (void)install_with_recovery(app, data, [](const fs::path&, const fs::path&) {
        ::raise(SIGKILL);
        // Not reached, since the signal ends the child inside raise; the lambda merely needs a
        // return value.
        return vtr::Status();
      });
      ::_exit(1);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // If the installation had refused before calling its installer, the child would have exited
    // with 1 and this would fail.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    std::vector<std::string> made;
    for (const auto& name : leftovers())
      if (std::find(before.begin(), before.end(), name) == before.end()) made.push_back(name);
    EXPECT_EQ(made.size(), 1u);
    // An empty path tells the caller that there was not exactly one new folder.
    return made.size() == 1 ? parent / made[0] : fs::path();
  }
};

// Refuses plain renames and exchanges alike, so a restore can put nothing back and has to take its
// failure path.
Ops refusing_renames() {
  Ops ops;
  ops.rename = [](int, const char*, int, const char*, unsigned) {
    errno = EACCES;
    return -1;
  };
  return ops;
}

// Whatever state the installer leaves, a failure must bring back the old contents, and both
// endings must clear the backup folder and the record.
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
         // The installer may work inside the backup folder, next to the copy. The original program
         // ends up in backup/old, yet the identity check below shows that the copy is what
         // returns.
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
    auto r = install_with_recovery(s.app, s.data, c.installer);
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
    EXPECT_EQ(s.records(), 0u);
  }
}

TEST(Recovery, WithoutAnAtomicExchangeTheCopyStillComesBack) {
  Scratch s;
  const std::string before = vtr::fakes::tree_digest(s.app);
  Ops ops;
  ops.rename = [](int fd, const char* f, int td, const char* t, unsigned flags) {
    // Nonzero flags ask for the atomic exchange. EINVAL is how a file system without support
    // answers, so recovery has to manage with plain renames, which go through to the real call.
    if (flags) {
      errno = EINVAL;
      return -1;
    }
    return ::renameat(fd, f, td, t);
  };
  auto r = install_with_recovery(s.app, s.data, [](const fs::path& a, const fs::path&) {
    vtr::test::write_file(a / "veltrane-desktop", "half");
    return vtr::Status(vtr::err("broken tar"));
  }, ops);
  EXPECT_EQ(r.error(), kRestored);
  EXPECT_EQ(vtr::fakes::tree_digest(s.app), before);
  EXPECT_TRUE(s.leftovers().empty());
}

TEST(Recovery, TheBackupFolderIsPrivateWhateverTheUmask) {
  // 000 would leave a carelessly made folder open to others, while 0277 takes away the owner's
  // write permission: 0700 made under it becomes 0500. The mode must therefore be 0700 regardless
  // of the mask.
  for (mode_t mask : {000, 002, 022, 0277}) {
    SCOPED_TRACE(mask);
    Scratch s;
    // The mask belongs to the whole process, so it is put back right after the call, before any
    // expectation.
    const mode_t was = ::umask(mask);
    std::vector<std::pair<std::string, mode_t>> seen;
    auto r = install_with_recovery(s.app, s.data, [&](const fs::path&, const fs::path&) {
      // Looked at from inside the installer, because the backup folder is gone once the
      // installation returns.
      for (const auto& name : s.leftovers()) {
        struct stat st {};
        ::lstat((s.parent / name).c_str(), &st);
        seen.emplace_back(name, st.st_mode & 07777);
      }
      return vtr::Status(vtr::err("refused"));
    });
    ::umask(was);
    EXPECT_EQ(r.error(), kRestored);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].second, 0700u) << seen[0].first;
  }
}

TEST(Recovery, ACopyThatChangedAfterItWasMadeIsNeverPutBack) {
  // The installer changes the program folder, someone changes the copy, and the installer fails.
  struct Case {
    const char* name;
    std::function<void(const fs::path& backup)> change;
    const char* says;
  } cases[] = {
      {"another folder in the copy's place", [](const fs::path& backup) {
         // The real copy is moved aside and a stranger's folder takes its name; a recovery that
         // went by the name would install it.
         fs::rename(backup / "previous.app", backup / "moved.app");
         fs::create_directories(backup / "previous.app");
         vtr::test::write_file(backup / "previous.app/veltrane-desktop", "someone else's program");
       }, kCopyChanged},
      {"a link in the copy's place", [](const fs::path& backup) {
         // The link leads to the genuine copy, but it is still refused: what stands there is no
         // longer the folder that was made.
         fs::rename(backup / "previous.app", backup / "moved.app");
         fs::create_directory_symlink(backup / "moved.app", backup / "previous.app");
       }, kCopyChanged},
      // Recovery keeps to the folder it made, wherever its name now leads.
      {"another backup folder under its name", [](const fs::path& backup) {
         fs::rename(backup, backup.string() + "-moved");
         fs::create_directories(backup / "previous.app");
         vtr::test::write_file(backup / "previous.app/veltrane-desktop", "someone else's program");
       }, kRestored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    const std::string before = vtr::fakes::tree_digest(s.app);
    std::string installed;
    auto r = install_with_recovery(s.app, s.data, [&](const fs::path& a, const fs::path& backup) {
      // The program has to change first, because an untouched folder is not swapped for the copy
      // and the changed backup would never matter.
      vtr::test::write_file(a / "veltrane-desktop", "half-written new program");
      installed = vtr::fakes::tree_digest(a);
      c.change(backup);
      return vtr::Status(vtr::err("broken tar"));
    });
    EXPECT_EQ(r.error(), c.says);
    // Either the old program is back whole, or the half-written one stays exactly as the installer
    // left it. Nothing is mixed or removed when the copy is refused.
    EXPECT_EQ(vtr::fakes::tree_digest(s.app), c.says == kRestored ? before : installed);
    EXPECT_NE(vtr::test::read_file(s.app / "veltrane-desktop"), "someone else's program");
  }
}

// Two independent steps keep the backup from a later sweep: writing a marker and taking back the
// licence to remove it. One of them is enough, so the promise to preserve the app fails only when
// both do.
TEST(Recovery, ARestoreThatFailsKeepsTheBackupWhileItSaysSo) {
  auto failing = [](int) {
    errno = ENOSPC;
    return -1;
  };
  auto refusing = [](int, const char*) {
    errno = EROFS;
    return -1;
  };
  struct Case {
    const char* name;
    Installer installer;
    // The operation that writes the marker; Ops{}.mark in a row keeps the real one.
    std::function<int(int)> mark;
    std::function<int(int, const char*)> unlink;
    bool preserved;
  } cases[] = {
      {"the folder is gone", [](const fs::path& a, const fs::path&) {
         fs::remove_all(a);
         return vtr::Status(vtr::err("gone"));
       }, Ops{}.mark, Ops{}.unlink, true},
      {"the folder was changed", [](const fs::path& a, const fs::path&) {
         vtr::test::write_file(a / "veltrane-desktop", "half");
         return vtr::Status(vtr::err("broken tar"));
       }, Ops{}.mark, Ops{}.unlink, true},
      // A full disk: nothing can be written, but the licence to remove the folder is taken back.
      {"the marker cannot be written", [](const fs::path& a, const fs::path&) {
         fs::remove_all(a);
         return vtr::Status(vtr::err("gone"));
       }, failing, Ops{}.unlink, true},
      {"the licence cannot be taken back", [](const fs::path& a, const fs::path&) {
         fs::remove_all(a);
         return vtr::Status(vtr::err("gone"));
       }, Ops{}.mark, refusing, true},
      {"neither", [](const fs::path& a, const fs::path&) {
         fs::remove_all(a);
         return vtr::Status(vtr::err("gone"));
       }, failing, refusing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    const std::string before = vtr::fakes::tree_digest(s.app);
    // With every rename refused, no row can restore, and the rows differ in how the program was
    // damaged and in which protecting step works.
    Ops ops = refusing_renames();
    ops.mark = c.mark;
    ops.unlink = c.unlink;
    auto r = install_with_recovery(s.app, s.data, c.installer, ops);
    ASSERT_FALSE(r.ok());
    auto left = s.leftovers();
    ASSERT_EQ(left.size(), 1u);
    const fs::path kept = s.parent / left[0] / "previous.app";
    // The sentence sends the user to this folder, so its contents must be the complete old
    // program.
    EXPECT_EQ(vtr::fakes::tree_digest(kept), before);
    if (!c.preserved) {
      EXPECT_EQ(r.error(), "The update failed and automatic recovery could not finish. The previous app is at " +
                               kept.string() +
                               ", but it could not be kept from removal at the next start. Keep this window open and "
                               "restore that app before restarting.");
      // Here the sentence itself warns that the next start may remove the folder, so there is no
      // promise to test with a sweep.
      continue;
    }
    EXPECT_EQ(r.error(), preserved_at(kept));
    // The user was told to restore from it: a later start keeps it.
    EXPECT_EQ(clear_leftovers(s.app, s.data), 0u);
    EXPECT_EQ(vtr::fakes::tree_digest(kept), before);
  }
}

TEST(Recovery, RefusalsBeforeTheInstaller) {
  int runs = 0;
  // Would succeed if it were ever called, so a refusal that came too late shows up in the counter.
  Installer counting = [&](const fs::path&, const fs::path&) {
    ++runs;
    return vtr::Status();
  };
  struct Case {
    const char* name;
    // A function rather than a path, because the folder is new for each row and the row may have
    // to create something in it, such as the link.
    std::function<fs::path(Scratch&)> target;
    // Braces with one lambda replace the copy step and leave the other operations at their
    // defaults.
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
       Ops{[](const fs::path&, const fs::path&) { return vtr::Status(vtr::err(kCopyFailed)); }}, kCopyFailed},
      {"copy says it copied, but made nothing", [](Scratch& s) { return s.app; },
       Ops{[](const fs::path&, const fs::path&) { return vtr::Status(); }}, kCopyFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    const fs::path target = c.target(s);
    // Taken after target(), since the link a row makes is itself listed beside the program and
    // must not count as something left by the installation.
    const auto before = s.leftovers();
    auto r = install_with_recovery(target, s.data, counting, c.ops);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error);
    EXPECT_EQ(s.leftovers(), before);
    EXPECT_EQ(s.records(), 0u);
  }
  EXPECT_EQ(runs, 0);
}

TEST(Recovery, CopyToolFailures) {
  Scratch s;
  EXPECT_TRUE(copy_bundle(s.app, s.parent / "Copy").ok());
  EXPECT_EQ(vtr::fakes::tree_digest(s.parent / "Copy"), vtr::fakes::tree_digest(s.app));
  // A missing source lets the tool start and fail, which is kCopyFailed; a tool that cannot be
  // found is kCopyNotStarted.
  EXPECT_EQ(copy_bundle(s.dir / "absent", s.parent / "Copy2").error(), kCopyFailed);
  vtr::process::ToolPaths::global().set("cp", (s.dir / "no-such-tool").string());
  EXPECT_EQ(copy_bundle(s.app, s.parent / "Copy3").error(), kCopyNotStarted);
  // The tool table is global to the process, so a path left in it would break the copies of later
  // tests.
  vtr::process::ToolPaths::global().remove("cp");
}

// The folder's name is not enough for removal: the sweep must find the very folder the killed run
// made, with the token its record expects. Otherwise the folder stays and the record alone is
// dropped.
TEST(Leftovers, AStartRemovesWhatAKilledInstallationLeftAndOnlyThat) {
  // A killed installation's folder, then what may have become of it before the next start.
  struct Case {
    const char* name;
    std::function<void(const Scratch&, const fs::path& left)> turn;
    bool removed;
  } cases[] = {
      {"as it was left", [](const Scratch&, const fs::path&) {}, true},
      {"with read-only parts and a link out", [](const Scratch& s, const fs::path& left) {
         // The sweep has to delete the link without following it, so the file outside must
         // survive. The read-only docs folder made below has to go too, although an ordinary user
         // cannot delete entries from a folder without write permission.
         s.dir.write("elsewhere/file", "not the installer's");
         fs::create_directory_symlink(s.dir / "elsewhere", left / "previous.app/out");
         s.dir.write(fs::relative(left, s.dir.path()).string() + "/unpacked/Program/docs/notes", "x", 0444);
         ::chmod((left / "unpacked/Program/docs").c_str(), 0555);
       }, true},
      {"moved away, the user's own folder renamed to its name", [](const Scratch& s, const fs::path& left) {
         fs::rename(left, s.parent / "moved");
         s.dir.write(fs::relative(left, s.dir.path()).string() + "/mine", "the user's");
       }, false},
      {"moved away, a link in its place", [](const Scratch& s, const fs::path& left) {
         fs::rename(left, s.parent / "moved");
         // The link leads to the real leftover, but it is not that folder, so both it and the
         // moved folder stay.
         fs::create_directory_symlink(s.parent / "moved", left);
       }, false},
      {"its token rewritten", [](const Scratch&, const fs::path& left) {
         // The folder is the right one, but its token no longer matches the record, which is
         // enough to keep it.
         vtr::test::write_file(left / kTokenFile, std::string(64, 'a'));
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    const fs::path left = s.killed_installation();
    ASSERT_FALSE(left.empty());
    ASSERT_EQ(s.records(), 1u);
    c.turn(s, left);
    // Taken after the row's change, so that it includes folders the change moved or created.
    const auto before = s.leftovers();
    const std::string elsewhere = vtr::test::read_file(s.dir / "elsewhere/file");
    EXPECT_EQ(clear_leftovers(s.app, s.data), c.removed ? 1u : 0u);
    if (c.removed) {
      EXPECT_TRUE(s.leftovers().empty());
    } else {
      EXPECT_EQ(s.leftovers(), before);
    }
    EXPECT_EQ(vtr::test::read_file(s.dir / "elsewhere/file"), elsewhere);
    EXPECT_TRUE(fs::exists(s.app / "binaries/veltrane-runtime"));
    // The record goes with the folder, or once it no longer proves anything.
    EXPECT_EQ(s.records(), 0u);
  }
}

TEST(Leftovers, FoldersWithTheInstallersNameAloneStay) {
  Scratch s;
  // Names that begin as an installation's folder does, two of them complete with an id, but with
  // no record for them.
  std::vector<std::string> kept = {".quorlin-update-3f2504e0-4f89-41d3-9a0c-0305e82c3301",
                                   ".quorlin-update-6FA459EA-EE8A-4CA4-894E-DB77E160355E", ".quorlin-update-notes"};
  for (const auto& name : kept) s.dir.write("Applications/" + name + "/previous.app/file", "the user's");
  // Even with a kill's record beside them, they are not its folder.
  ASSERT_FALSE(s.killed_installation().empty());
  // The one removal is the killed run's own folder; the user's three remain.
  EXPECT_EQ(clear_leftovers(s.app, s.data), 1u);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(s.leftovers(), kept);
}

TEST(Leftovers, AnotherUsersFolderAndARunningInstallationsStay) {
  Scratch s;
  // Changing a folder's owner needs root, so this half is passed over for an ordinary user.
  if (::geteuid() == 0) {
    const fs::path left = s.killed_installation();
    ASSERT_EQ(::chown(left.c_str(), 65534, 65534), 0);
    EXPECT_EQ(clear_leftovers(s.app, s.data), 0u);
    EXPECT_TRUE(fs::exists(left / "previous.app"));
    // Removed by hand, because the sweep kept it and the count of leftovers below must see the
    // running installation's folder alone.
    fs::remove_all(left);
  }
  // An installation whose installer has not ended.
  std::promise<void> running, finish;
  auto finished = finish.get_future().share();
  std::thread installing([&] {
    (void)install_with_recovery(s.app, s.data, [&](const fs::path&, const fs::path&) {
      running.set_value();
      // Holds the installer open, so that the sweep below meets a backup folder in use by an
      // installation that has not ended.
      finished.wait();
      return vtr::Status(vtr::err("refused"));
    });
  });
  running.get_future().wait();
  EXPECT_EQ(clear_leftovers(s.app, s.data), 0u);
  EXPECT_EQ(s.leftovers().size(), 1u);
  // Lets the installer return its error. The thread is joined before the checks, and before the
  // objects it refers to go out of scope.
  finish.set_value();
  installing.join();
  // The folder the sweep left alone is cleared by its own installation once that has ended.
  EXPECT_TRUE(s.leftovers().empty());
}

// Having the desktop program is not enough: folder B lacks binaries/veltrane-runtime and is
// reported as not installed. An unknown executable path is a separate error, kNotLocated.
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
