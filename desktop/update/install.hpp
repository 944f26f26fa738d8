#pragma once
// Installing the kept candidate: the signed download with progress for the page, the program
// folder's replacement with a backup that is restored when it fails, the stop of the local
// processes, and the restart; at start, the clearing of what a killed installation left.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result/result.hpp"
#include "desktop/update/check.hpp"
#include "desktop/update/controller.hpp"

namespace vtr::update_install {

namespace fs = std::filesystem;

inline constexpr const char* kNotLocated = "Could not locate this application.";
inline constexpr const char* kNotInstalled = "Updates can only replace an installed Mac app bundle.";
inline constexpr const char* kOnDiskImage =
    "Move Quorlin from the disk image into Applications, then reopen it before installing an update.";
inline constexpr const char* kLocationInvalid = "Application location is invalid.";
inline constexpr const char* kMissing = "Application is missing.";
inline constexpr const char* kSymlinked = "Reopen the installed app directly before updating.";
inline constexpr const char* kNotWritable =
    "This app location is not writable. Move Quorlin to your Applications folder, then reopen it.";
inline constexpr const char* kCopyNotStarted = "Could not copy the app for update recovery.";
inline constexpr const char* kCopyFailed = "Could not copy the app for update recovery. Nothing was installed.";
inline constexpr const char* kRestored =
    "The update could not be installed. Your previous app was restored and is still running.";
inline constexpr const char* kBackupPrefix = ".quorlin-update-";
// In a backup folder whose restore failed: the user was told to restore its previous app.
inline constexpr const char* kKeptMarker = "kept";
// Inside a backup folder while a later start may remove it; the data folder's record of the
// folder holds the same token.
inline constexpr const char* kTokenFile = "token";
// The data folder's records of the backup folders an installation made.
inline constexpr const char* kRecordsFolder = "update-folders";
inline constexpr const char* kCopyChanged =
    "The update failed, and the copy of the previous app changed after it was made, so it was not put back. Keep "
    "this window open and reinstall Quorlin before restarting.";

// The running program's path as read when the program started; `main` reads it first of all.
void remember_start_executable();
std::optional<fs::path> start_executable();

// The program folder: the running program's own folder, when it holds binaries/veltrane-runtime.
vtr::Result<fs::path> current_app(const std::optional<fs::path>& executable = start_executable());

// `cp -a -- from to` (the tool table's "cp").
vtr::Status copy_bundle(const fs::path& from, const fs::path& to);

// Replaces the program folder A; `backup_folder` is the folder beside A that holds the copy.
using Installer = std::function<vtr::Status(const fs::path& app, const fs::path& backup_folder)>;

// The file-system steps recovery takes, replaceable by tests. Each returns 0, or -1 with errno.
struct Ops {
  std::function<vtr::Status(const fs::path&, const fs::path&)> copy = copy_bundle;
  // renameat2: RENAME_EXCHANGE swaps the two names in one step.
  std::function<int(int from_dir, const char* from, int to_dir, const char* to, unsigned flags)> rename =
      [](int fd, const char* f, int td, const char* t, unsigned flags) { return ::renameat2(fd, f, td, t, flags); };
  // Writes the marker `kept` into the open backup folder.
  std::function<int(int folder)> mark = mark_kept;
  // unlinkat(dir, name, 0): how a start's licence to remove a backup folder is taken back.
  std::function<int(int dir, const char* name)> unlink = [](int dir, const char* name) {
    return ::unlinkat(dir, name, 0);
  };
  static int mark_kept(int folder);
};

// The backup folder is private to this user from its creation, and a later start may remove it
// only while `data_dir` holds its record. A failed installer leaves A alone when A is as it was
// before it ran: only the backup folder goes then. A changed A is swapped with the copy in one
// step, so no folder is ever half removed, and only when the copy is still the one made here.
vtr::Status install_with_recovery(const fs::path& app, const fs::path& data_dir, const Installer& installer,
                                  const Ops& ops = {});

// Removes the backup folders that past installations left beside the program folder `app` (a
// program killed while installing): only those that `data_dir` records and that still hold the
// recorded token, and not while a running installation holds one. Links are never followed.
// Returns how many were removed.
std::size_t clear_leftovers(const fs::path& app, const fs::path& data_dir);

// "PermissionDenied", "NotFound", ... for a system error number.
std::string error_kind(int errnum);

}  // namespace vtr::update_install

namespace vtr::update {

inline constexpr const char* kNoCandidate = "Check for updates before installing.";
inline constexpr const char* kInterrupted = "Update installation was interrupted. Inspect the app before restarting.";
inline constexpr const char* kRestartWithheld =
    "Update installed, but a local process could not be stopped. Restart was withheld.";

struct Progress {
  std::string phase;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};
nlohmann::ordered_json to_json(const Progress& p);

// What an installation does outside the controller and the file system.
struct InstallDeps {
  std::function<void(const Progress&)> emit;
  std::function<vtr::Result<std::filesystem::path>()> locate = [] { return update_install::current_app(); };
  // Stops the stdio sessions, terminal sessions, event streams and the supervisor's children.
  std::function<vtr::Status()> stop_local_processes;
  // Does not return in the program; a test's may.
  std::function<void()> restart;
  // Wraps the channel's installer (test faults); unset: the installer as it is.
  std::function<update_install::Installer(update_install::Installer)> wrap_installer;
  update_install::Ops ops;
};

// Returns only when the installation stops short of the restart (or a test's restart returns).
vtr::Status install_update(Controller& controller, const Environment& env, const std::string& check_id,
                           const InstallDeps& deps);

}  // namespace vtr::update
