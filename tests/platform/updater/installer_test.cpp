// Unpacking update archives made at test time and swapping them into a program folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/updater/installer.hpp"
#include "tests/fakes/update/update_fixtures.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using vtr::fakes::ArchiveEntry;
using T = ArchiveEntry::Type;

// Paths are relative to the archive's top folder, as the refusal "lacks binaries/veltrane-runtime"
// shows. The installs below all pass this list.
const std::vector<std::string> kRequired = {"veltrane-desktop", "binaries/veltrane-runtime"};

// An installed program with old contents and an empty work folder, side by side in one temporary
// folder. dir has to be declared first: members are initialised in declaration order, and app and
// work are built from it.
struct Scratch {
  vtr::test::TempDir dir{"vtr-installer"};
  fs::path app = dir / "Program";
  fs::path work = dir / "work";
  Scratch() {
    dir.write("Program/veltrane-desktop", "old desktop", 0755);
    dir.write("Program/binaries/veltrane-runtime", "old runtime", 0755);
    fs::create_directory(work);
  }
};

// Takes base by value, so the shared good list in the refusal test stays unchanged from one case
// to the next. The added entries come after the base ones in the archive, in the order given.
std::vector<ArchiveEntry> plus(std::vector<ArchiveEntry> base, std::vector<ArchiveEntry> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// Installs one archive over the old program, then checks contents, links, sizes and modes at the
// final place, and last where the old folder went.
TEST(Installer, SwapsTheUnpackedFolderIn) {
  Scratch s;
  // Links that lead through other links but stay inside; zeros that pack far tighter than
  // programs do, few enough to be no bomb.
  auto entries = plus(vtr::fakes::program_folder("Program", "0.1.48"),
                      {{"Program/lib", T::symlink, "binaries", 0777},
                       {"Program/here", T::symlink, "."},
                       {"Program/runtime", T::symlink, "here/lib/../binaries/veltrane-runtime"},
                       {"Program/binaries/helper", T::file, "h", 0700},
                       {"Program/blank", T::file, std::string(8 << 20, '\0')}});
  const std::string archive = vtr::fakes::tar_gz(entries);
  // The 8 MiB of zeros must pack into less than 64 KiB, a ratio above 128 to 1. That makes the
  // successful install below show that a high ratio alone is no ground for refusal.
  ASSERT_LT(archive.size(), 64u << 10);
  auto installed = vtr::updater::install_archive(archive, s.app, s.work, kRequired);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(vtr::test::read_file(s.app / "VERSION"), "0.1.48\n");
  EXPECT_EQ(fs::read_symlink(s.app / "lib"), "binaries");
  // Reading follows the chain: here is the folder itself, lib is binaries, the .. steps back up to
  // the folder, and binaries/veltrane-runtime is the script. It works after the swap because the
  // targets are all relative.
  EXPECT_EQ(vtr::test::read_file(s.app / "runtime"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(fs::file_size(s.app / "blank"), 8u << 20);
  struct stat st {};
  ASSERT_EQ(::stat((s.app / "binaries/helper").c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits in the comparison, so an extra one of those
  // would fail too, not only wrong permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The old folder is what remains in the work folder.
  EXPECT_EQ(vtr::test::read_file(s.work / "unpacked/Program/veltrane-desktop"), "old desktop");
}

// Nearly all cases add one fault to a folder that is otherwise good, so the fragment in says shows
// that the refusal came from that fault and not from another check.
TEST(Installer, RefusesUnsafeOrWrongArchivesAndLeavesTheFolderAlone) {
  const auto good = vtr::fakes::program_folder("Program", "0.1.48");
  // Half of this archive still begins with a proper gzip header, so the cut case gets past the
  // "not gzip" refusal and has to fail as damaged.
  const std::string whole = vtr::fakes::tar_gz(plus(good, {{"Program/big", T::file, std::string(200000, 'q'), 0644}}));
  // Links are judged by where they lead, not by their text. With b -> c/.. and c -> . the text of
  // b seems to stay inside, but c is the folder itself, so c/.. is its parent. As c comes after b
  // in the archive, b cannot be settled when it is first met.
  struct Case {
    const char* name;
    std::string archive;
    const char* says;
  } cases[] = {
      {"climbs out", vtr::fakes::tar_gz(plus(good, {{"Program/../x", T::file, "x"}})), "climbs out"},
      {"bare ..", vtr::fakes::tar_gz(plus(good, {{"../x", T::file, "x"}})), "climbs out"},
      {"absolute", vtr::fakes::tar_gz(plus(good, {{"/tmp/x", T::file, "x"}})), "absolute"},
      {"link leaving", vtr::fakes::tar_gz(plus(good, {{"Program/out", T::symlink, "../../etc"}})), "link"},
      {"absolute link", vtr::fakes::tar_gz(plus(good, {{"Program/out", T::symlink, "/etc/passwd"}})), "link"},
      {"link to a sibling of the folder", vtr::fakes::tar_gz(plus(good, {{"Program/v", T::symlink, "../Program/VERSION"}})),
       "link"},
      {"link chain climbing out",
       vtr::fakes::tar_gz(plus(good, {{"Program/a", T::symlink, "."}, {"Program/b", T::symlink, "a/../.."}})), "link"},
      {"link a later link leads out",
       vtr::fakes::tar_gz(plus(good, {{"Program/b", T::symlink, "c/.."}, {"Program/c", T::symlink, "."}})), "link"},
      {"link loop", vtr::fakes::tar_gz(plus(good, {{"Program/a", T::symlink, "b"}, {"Program/b", T::symlink, "a/x"}})),
       "link"},
      {"unpacks to 4 GiB", vtr::fakes::zero_bomb_tar_gz(good, "Program/zeros", 4ull << 30), "unpacks to more than"},
      {"hard link", vtr::fakes::tar_gz(plus(good, {{"Program/h", T::hardlink, "Program/VERSION"}})), "hard link"},
      {"fifo", vtr::fakes::tar_gz(plus(good, {{"Program/p", T::fifo, ""}})), "not a file"},
      {"set-user-id", vtr::fakes::tar_gz(plus(good, {{"Program/s", T::file, "s", 04755}})), "set-id"},
      {"two top folders", vtr::fakes::tar_gz(plus(good, {{"Other", T::dir, "", 0755}})), "exactly one"},
      {"no runtime", vtr::fakes::tar_gz({good[0], good[1]}), "lacks binaries/veltrane-runtime"},
      {"not gzip", "plain bytes that are no archive", "not gzip"},
      {"cut half-way", whole.substr(0, whole.size() / 2), "damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case keeps leftovers of one refused archive from touching the next.
    Scratch s;
    const std::string before = vtr::fakes::tree_digest(s.app);
    auto r = vtr::updater::install_archive(c.archive, s.app, s.work, kRequired);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
    // The digest is taken before the call and again after it, so a refusal that had already
    // changed the program folder would show here.
    EXPECT_EQ(vtr::fakes::tree_digest(s.app), before);
    EXPECT_FALSE(fs::exists(s.dir / "x"));
  }
}

}  // namespace
