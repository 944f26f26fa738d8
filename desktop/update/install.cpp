#include "desktop/update/install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/crypto/crypto.hpp"
#include "common/log/log.hpp"
#include "common/process/process.hpp"
#include "common/sync/thread.hpp"
#include "common/text/text.hpp"
#include "desktop/product/product.hpp"
#include "desktop/update/log.hpp"

namespace vtr::update_install {
namespace {

std::shared_ptr<spdlog::logger> install_logger() {
  return log::logger(std::string(product::kLogTarget) + "::update_install");
}

std::optional<fs::path>& start_exe_slot() {
  static std::optional<fs::path> slot;
  return slot;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

Fd open_folder_at(int parent, const char* name) {
  return Fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A copy keeps the modes of the folder it copies, read-only folders included; ours to remove.
void open_up(int fd, const struct stat& st) {
  if (st.st_uid == ::geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU) (void)::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
}

int empty_folder(int fd);

// Removes `name` in the folder `parent`; a folder with everything below it.
int remove_at(int parent, const char* name) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISDIR(st.st_mode)) {
    Fd fd = open_folder_at(parent, name);
    if (!fd) return errno;
    int first = empty_folder(fd.get());
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT && !first) first = errno;
    return first;
  }
  return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT ? 0 : errno;
}

// Removes everything in the open folder `fd`, going on past failures; the first one's errno.
int empty_folder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  open_up(fd, st);
  int listing = ::dup(fd);
  if (listing < 0) return errno;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    int e = errno;
    ::close(listing);
    return e;
  }
  // Read whole before anything goes: removing entries while reading may skip some.
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int first = errno;
  ::closedir(dir);
  for (const auto& n : names)
    if (int e = remove_at(fd, n.c_str()); e && !first) first = e;
  return first;
}

// Removes `path` and everything below it without following links: 0, or the first failure's
// errno.
int remove_tree(const fs::path& path) {
  Fd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno;
  return remove_at(dir.get(), path.filename().c_str());
}

// What the program folder looks like without reading its files: every entry's identity, type,
// owner, size and modification time. A rename, a write or a removal inside changes it.
using Snapshot = std::map<std::string, std::string>;

std::optional<Snapshot> snapshot(const fs::path& root) {
  Snapshot out;
  auto add = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    out[p.lexically_relative(root).native()] =
        std::to_string(st.st_dev) + ' ' + std::to_string(st.st_ino) + ' ' + std::to_string(st.st_mode) + ' ' +
        std::to_string(st.st_uid) + ' ' + std::to_string(st.st_gid) + ' ' + std::to_string(st.st_size) + ' ' +
        std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec);
    return true;
  };
  if (!add(root)) return std::nullopt;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (!add(it->path())) return std::nullopt;
  if (ec) return std::nullopt;
  return out;
}

// Keeps a sweep at start from taking a backup folder between its creation and its lock.
std::mutex& backup_folders() {
  static std::mutex mu;
  return mu;
}

// ".quorlin-update-" and a UUID in the lower-case hyphenated form the installer names it with.
bool backup_name(std::string_view name) {
  const std::string_view prefix = kBackupPrefix;
  if (name.substr(0, prefix.size()) != prefix) return false;
  name.remove_prefix(prefix.size());
  if (name.size() != 36) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool under_volumes(const fs::path& p) {
  auto it = p.begin();
  if (it == p.end() || *it != "/") return false;
  ++it;
  return it != p.end() && *it == "Volumes";
}

}  // namespace

void remember_start_executable() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty()) start_exe_slot() = exe;
  });
}

std::optional<fs::path> start_executable() { return start_exe_slot(); }

vtr::Result<fs::path> current_app(const std::optional<fs::path>& executable) {
  if (!executable || executable->empty() || !executable->has_parent_path()) return vtr::err(kNotLocated);
  fs::path folder = executable->parent_path();
  struct stat st {};
  if (::stat((folder / "binaries" / "veltrane-runtime").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return vtr::err(kNotInstalled);
  if (under_volumes(folder)) return vtr::err(kOnDiskImage);
  return folder;
}

vtr::Status copy_bundle(const fs::path& from, const fs::path& to) {
  process::Command cmd(process::tool_path("cp", "/bin/cp"), {"-a", "--", from.string(), to.string()});
  cmd.set_stdin(process::Stdio::null);
  auto ran = process::run_capture(cmd);
  if (!ran) return vtr::err(kCopyNotStarted);
  if (!ran->status.success()) return vtr::err(kCopyFailed);
  return {};
}

int exchange_paths(const char* a, const char* b) { return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE); }

std::string error_kind(int e) {
  switch (e) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case EROFS: return "ReadOnlyFilesystem";
    case EBUSY: return "ResourceBusy";
    case ENOSPC: return "StorageFull";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    default: return "Uncategorized";
  }
}

vtr::Status install_with_recovery(const fs::path& app, const Installer& installer, const Ops& ops) {
  if (!app.has_parent_path() || app.parent_path() == app) return vtr::err(kLocationInvalid);
  struct stat st {};
  if (::lstat(app.c_str(), &st) != 0) return vtr::err(kMissing);
  if (S_ISLNK(st.st_mode)) return vtr::err(kSymlinked);

  const fs::path backup = app.parent_path() / (std::string(kBackupPrefix) + crypto::uuid_v4());
  Fd held;
  {
    std::lock_guard lock(backup_folders());
    if (::mkdir(backup.c_str(), 0777) != 0) return vtr::err(kNotWritable);
    // Held until this returns: a start's sweep leaves a folder alone while its lock is taken.
    held = Fd(::open(backup.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (held) (void)::flock(held.get(), LOCK_EX | LOCK_NB);
  }
  const fs::path previous = backup / "previous.app";
  if (auto copied = ops.copy(app, previous); !copied) {
    (void)remove_tree(backup);
    return copied;
  }

  const auto before = snapshot(app);
  auto installed = installer(app, backup);
  if (installed) {
    if (int e = remove_tree(backup))
      install_logger()->warn("desktop_update phase=backup_cleanup_failed error_kind={}", error_kind(e));
    return {};
  }
  // Refused before anything was put in place: the folder is the user's, as it was.
  if (before && snapshot(app) == before) {
    (void)remove_tree(backup);
    return vtr::err(kRestored);
  }

  auto recover = [&]() -> bool {
    struct stat now {};
    if (::lstat(app.c_str(), &now) != 0) return errno == ENOENT && ops.rename(previous.c_str(), app.c_str()) == 0;
    // What the installer left goes into the backup folder whole, in the step that brings the copy back.
    if (ops.exchange(previous.c_str(), app.c_str()) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
    const fs::path aside = backup / "failed.app";
    if (ops.rename(app.c_str(), aside.c_str()) != 0) return false;
    if (ops.rename(previous.c_str(), app.c_str()) == 0) return true;
    (void)ops.rename(aside.c_str(), app.c_str());
    return false;
  };
  if (recover()) {
    (void)remove_tree(backup);
    return vtr::err(kRestored);
  }
  // The user is told to restore from this folder: a later start must not clear it.
  Fd marker(::open((backup / kKeptMarker).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!marker) install_logger()->warn("desktop_update phase=backup_mark_failed error_kind={}", error_kind(errno));
  return vtr::err("The update failed and automatic recovery could not finish. The previous app is preserved at " +
                  text::lossy_utf8(previous.native()) + ". Keep this window open and restore that app before restarting.");
}

std::size_t clear_leftovers(const fs::path& app) {
  if (!app.has_parent_path()) return 0;
  Fd parent(::open(app.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return 0;
  std::vector<std::string> names;
  {
    int listing = ::dup(parent.get());
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!dir) {
      if (listing >= 0) ::close(listing);
      return 0;
    }
    while (const dirent* e = ::readdir(dir))
      if (backup_name(e->d_name)) names.emplace_back(e->d_name);
    ::closedir(dir);
  }
  std::size_t removed = 0;
  for (const auto& name : names) {
    Fd folder;
    {
      std::lock_guard lock(backup_folders());
      folder = open_folder_at(parent.get(), name.c_str());  // a link is no folder of ours
      if (!folder) continue;
      struct stat st {};
      if (::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
      if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) continue;
    }
    struct stat marker {};
    if (::fstatat(folder.get(), kKeptMarker, &marker, AT_SYMLINK_NOFOLLOW) == 0) continue;
    int e = empty_folder(folder.get());
    if (!e && ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) e = errno;
    if (e) {
      install_logger()->warn("desktop_update phase=leftover_cleanup_failed error_kind={}", error_kind(e));
      continue;
    }
    ++removed;
  }
  if (removed) install_logger()->info("desktop_update phase=leftovers_cleared removed={}", removed);
  return removed;
}

}  // namespace vtr::update_install

namespace vtr::update {
namespace {

using Steady = time::SteadyTime;

}  // namespace

nlohmann::ordered_json to_json(const Progress& p) {
  nlohmann::ordered_json j;
  j["phase"] = p.phase;
  j["downloaded"] = p.downloaded;
  j["total"] = p.total ? nlohmann::ordered_json(*p.total) : nlohmann::ordered_json(nullptr);
  return j;
}

vtr::Status install_update(Controller& controller, const Environment& env, const std::string& check_id,
                           const InstallDeps& deps) {
  if (!controller.try_begin()) return vtr::err(kBusy);
  BusyScope busy(controller);
  auto emit = [&](Progress p) {
    if (deps.emit) deps.emit(p);
  };

  Candidate candidate;
  {
    auto guard = controller.candidate.lock_checked();
    if (!guard) return vtr::err(kStateUnavailable);
    const auto& kept = guard->get();
    // A candidate the policy found not newer (a downgrade) keeps a receipt but is no update.
    if (!kept || !kept->result.available) return vtr::err(kNoCandidate);
    if (auto confirmed = kept->receipt.confirm(check_id, *env.clock); !confirmed) return confirmed;
    candidate = *kept;
  }
  auto app = deps.locate();
  if (!app) return vtr::err(app.error());

  const auto& update = candidate.found_update;
  logger()->info("desktop_update phase=downloading version={}", log_text(update.version));
  emit({"downloading", 0, std::nullopt});
  std::uint64_t received = 0;
  Steady last_sent = env.clock->steady() - std::chrono::seconds(1);
  auto report = [&](std::size_t chunk, std::optional<std::uint64_t> total) {
    received += chunk;
    Steady now = env.clock->steady();
    if (now - last_sent >= std::chrono::milliseconds(250)) {
      emit({"downloading", received, total});
      last_sent = now;
    }
  };
  auto bytes = candidate.channel->download_and_verify(update, report);
  if (!bytes) {
    logger()->warn("desktop_update phase=download_failed");
    return vtr::err(honesty_for_install_error(bytes.error()));
  }
  logger()->info("desktop_update phase=signature_verified version={}", log_text(update.version));
  emit({"installing", bytes->size(), bytes->size()});

  update_install::Installer installer = [channel = candidate.channel, &bytes](const std::filesystem::path& a,
                                                                              const std::filesystem::path& backup) {
    return channel->install(*bytes, a.string(), backup.string());
  };
  if (deps.wrap_installer) installer = deps.wrap_installer(std::move(installer));
  auto outcome = sync::catch_panic([&] { return update_install::install_with_recovery(*app, installer, deps.ops); });
  if (!outcome) return vtr::err(kInterrupted);
  if (!*outcome) return vtr::err(outcome->error());

  if (deps.stop_local_processes)
    if (auto stopped = deps.stop_local_processes(); !stopped) return vtr::err(kRestartWithheld);
  logger()->info("desktop_update phase=installed_restarting");
  emit({"restarting", 0, std::nullopt});
  busy.keep();
  if (deps.restart) deps.restart();
  return {};
}

}  // namespace vtr::update
