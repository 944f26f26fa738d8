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
#include "common/files/files.hpp"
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

int empty_folder(int fd, const char* last = nullptr);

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

// Removes everything in the open folder `fd`, going on past failures, and `last` only once the
// rest is gone; the first failure's errno.
int empty_folder(int fd, const char* last) {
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
    if (last == nullptr || n != last)
      if (int e = remove_at(fd, n.c_str()); e && !first) first = e;
  if (last != nullptr && !first) first = remove_at(fd, last);
  return first;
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

// A folder's identity, as an open handle or an entry read without following links shows it.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  uid_t uid = 0;
  bool operator==(const Identity&) const = default;
};
Identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_uid}; }
std::optional<Identity> folder_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return identity_of(st);
}
std::optional<Identity> entry_identity(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return identity_of(st);
}

// Removes the backup folder `name` in `parent` through its open handle; the name goes only while
// it still leads to that folder. Its token goes last, so that a folder left half removed is one a
// later start may still finish.
int remove_own(int parent, const std::string& name, int folder, const Identity& id) {
  int e = empty_folder(folder, kTokenFile);
  if (e) return e;
  if (entry_identity(parent, name.c_str()) != id) return ESTALE;
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

// A rename that never replaces what it finds; without that flag, a plain rename, which replaces
// only an empty folder.
int move_no_replace(const Ops& ops, int from_dir, const char* from, int to_dir, const char* to) {
  if (ops.rename(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  return ops.rename(from_dir, from, to_dir, to, 0);
}

bool uuid_text(std::string_view name) {
  if (name.size() != 36) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The data folder's record of one backup folder: the token inside the folder, the folder's
// identity and that of the folder beside which it was made. One line of numbers and the token.
struct Record {
  std::string token;
  Identity folder;
  Identity parent;
};

std::string record_text(const Record& r) {
  return r.token + ' ' + std::to_string(r.folder.dev) + ' ' + std::to_string(r.folder.ino) + ' ' +
         std::to_string(r.parent.dev) + ' ' + std::to_string(r.parent.ino) + '\n';
}

// This user's small regular file `name` in `dir`, never through a link.
std::optional<std::string> read_own_file(int dir, const char* name) {
  Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size > 256)
    return std::nullopt;
  char buf[257];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<Record> read_record(int records, const std::string& id) {
  auto text = read_own_file(records, id.c_str());
  if (!text) return std::nullopt;
  Record r;
  unsigned long long fdev = 0, fino = 0, pdev = 0, pino = 0;
  char token[65] = {};
  char end = 0;
  if (std::sscanf(text->c_str(), "%64s %llu %llu %llu %llu%c", token, &fdev, &fino, &pdev, &pino, &end) != 6 ||
      end != '\n' || std::string_view(token).size() != 64)
    return std::nullopt;
  r.token = token;
  r.folder = {static_cast<dev_t>(fdev), static_cast<ino_t>(fino), ::geteuid()};
  r.parent = {static_cast<dev_t>(pdev), static_cast<ino_t>(pino), 0};
  return r;
}

// What lets a later start remove a backup folder as a killed installation's leftover: the token
// file inside the folder (which only this user can write, the folder being private) and its
// record in the data folder. A start removes the folder only while both are there and agree.
class Licence {
 public:
  // Not made (logged): a killed installation's folder then stays for the user to remove.
  Licence(const fs::path& data_dir, const std::string& id, int folder, const Identity& folder_id,
          const Identity& parent_id)
      : id_(id), folder_(folder) {
    const fs::path dir = data_dir / kRecordsFolder;
    Record r{crypto::uuid_v4_hex() + crypto::uuid_v4_hex(), folder_id, parent_id};
    if (auto e = write_token(r.token)) {
      install_logger()->warn("desktop_update phase=backup_record_failed error={}", text::os_error_text(e));
      return;
    }
    vtr::Status written =
        data_dir.empty() ? vtr::Status(vtr::err(std::string("no data folder"))) : files::create_private_dirs(dir);
    if (written) written = files::write_file_replacing(dir / id, record_text(r), 0600);
    if (!written) {
      install_logger()->warn("desktop_update phase=backup_record_failed error={}", update::log_text(written.error()));
      return;
    }
    records_ = Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  // Takes the licence back before the folder may hold the only copy of the program: true when
  // a start can no longer prove the folder its own (either half gone is enough).
  bool revoke(const Ops& ops) {
    if (!records_) return true;
    bool gone = false;
    for (auto [dir, name] : {std::pair{folder_, kTokenFile}, std::pair{records_.get(), id_.c_str()}}) {
      if (ops.unlink(dir, name) == 0 || errno == ENOENT) {
        gone = true;
      } else {
        install_logger()->warn("desktop_update phase=backup_release_failed error_kind={}", error_kind(errno));
      }
    }
    return gone;
  }

  // Once the folder itself is gone.
  void drop() {
    if (records_) (void)::unlinkat(records_.get(), id_.c_str(), 0);
  }

 private:
  int write_token(const std::string& token) const {
    Fd fd(::openat(folder_, kTokenFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return errno;
    if (::write(fd.get(), token.data(), token.size()) != static_cast<ssize_t>(token.size())) return errno ? errno : EIO;
    return 0;
  }

  std::string id_;
  int folder_;
  Fd records_;
};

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

int Ops::mark_kept(int folder) {
  Fd fd(::openat(folder, kKeptMarker, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  return fd ? 0 : -1;
}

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

vtr::Status install_with_recovery(const fs::path& app, const fs::path& data_dir, const Installer& installer,
                                  const Ops& ops) {
  if (!app.has_parent_path() || app.parent_path() == app) return vtr::err(kLocationInvalid);
  struct stat st {};
  if (::lstat(app.c_str(), &st) != 0) return vtr::err(kMissing);
  if (S_ISLNK(st.st_mode)) return vtr::err(kSymlinked);

  // Every step names the program folder and the backup folder through these handles, so that
  // what a name leads to cannot change under recovery.
  Fd parent(::open(app.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto parent_id = parent ? folder_identity(parent.get()) : std::nullopt;
  if (!parent_id) return vtr::err(kNotWritable);
  const std::string app_name = app.filename().string();
  const std::string id = crypto::uuid_v4();
  const std::string name = kBackupPrefix + id;
  const fs::path backup = app.parent_path() / name;
  Fd held;
  std::optional<Identity> backup_id;
  {
    std::lock_guard lock(backup_folders());
    // Private from the start, whatever the umask: others may neither put a copy of their own in
    // it nor reach the one made here.
    if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) return vtr::err(kNotWritable);
    held = open_folder_at(parent.get(), name.c_str());
    struct stat made {};
    if (!held || ::fstat(held.get(), &made) != 0 || !S_ISDIR(made.st_mode) || made.st_uid != ::geteuid() ||
        (made.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      // Another folder took its name at once: not ours to remove.
      install_logger()->warn("desktop_update phase=backup_replaced");
      return vtr::err(kNotWritable);
    }
    backup_id = identity_of(made);
    if ((made.st_mode & S_IRWXU) != S_IRWXU) (void)::fchmod(held.get(), S_IRWXU);
    // Held until this returns: a start's sweep leaves a folder alone while its lock is taken.
    (void)::flock(held.get(), LOCK_EX | LOCK_NB);
  }
  Licence licence(data_dir, id, held.get(), *backup_id, *parent_id);
  auto discard = [&] {
    int e = remove_own(parent.get(), name, held.get(), *backup_id);
    if (!e) licence.drop();
    return e;
  };

  const fs::path previous = backup / "previous.app";
  auto copied = ops.copy(app, previous);
  // The copy recovery may put back: the entry the copy made in this folder, as it is now.
  const auto copy_id = copied ? entry_identity(held.get(), "previous.app") : std::nullopt;
  if (copied && !copy_id) copied = vtr::err(kCopyFailed);
  if (!copied) {
    (void)discard();
    return copied;
  }

  const auto before = snapshot(app);
  auto installed = installer(app, backup);
  if (installed) {
    if (int e = discard())
      install_logger()->warn("desktop_update phase=backup_cleanup_failed error_kind={}", error_kind(e));
    return {};
  }
  install_logger()->warn("desktop_update phase=install_failed error={}", update::log_text(installed.error()));
  // Refused before anything was put in place: the folder is the user's, as it was.
  if (before && snapshot(app) == before) {
    (void)discard();
    return vtr::err(kRestored);
  }

  // From here the folder may hold the only good copy of the program: no later start may take it.
  const bool kept_from_sweep = licence.revoke(ops);
  if (entry_identity(held.get(), "previous.app") != copy_id) {
    install_logger()->warn("desktop_update phase=backup_changed");
    return vtr::err(kCopyChanged);
  }
  auto recover = [&]() -> bool {
    struct stat now {};
    if (::fstatat(parent.get(), app_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT && move_no_replace(ops, held.get(), "previous.app", parent.get(), app_name.c_str()) == 0;
    // What the installer left goes into the backup folder whole, in the step that brings the copy back.
    if (ops.rename(held.get(), "previous.app", parent.get(), app_name.c_str(), RENAME_EXCHANGE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
    if (move_no_replace(ops, parent.get(), app_name.c_str(), held.get(), "failed.app") != 0) return false;
    if (move_no_replace(ops, held.get(), "previous.app", parent.get(), app_name.c_str()) == 0) return true;
    (void)move_no_replace(ops, held.get(), "failed.app", parent.get(), app_name.c_str());
    return false;
  };
  if (recover()) {
    (void)discard();
    return vtr::err(kRestored);
  }
  // The user is told to restore from this folder.
  const bool marked = ops.mark(held.get()) == 0;
  if (!marked) install_logger()->warn("desktop_update phase=backup_mark_failed error_kind={}", error_kind(errno));
  const std::string at = text::lossy_utf8(previous.native());
  if (!kept_from_sweep && !marked) {
    install_logger()->warn("desktop_update phase=backup_unprotected");
    return vtr::err("The update failed and automatic recovery could not finish. The previous app is at " + at +
                    ", but it could not be kept from removal at the next start. Keep this window open and restore "
                    "that app before restarting.");
  }
  return vtr::err("The update failed and automatic recovery could not finish. The previous app is preserved at " + at +
                  ". Keep this window open and restore that app before restarting.");
}

std::size_t clear_leftovers(const fs::path& app, const fs::path& data_dir) {
  if (!app.has_parent_path() || data_dir.empty()) return 0;
  Fd records(::open((data_dir / kRecordsFolder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!records) return 0;
  Fd parent(::open(app.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto parent_id = parent ? folder_identity(parent.get()) : std::nullopt;
  if (!parent_id) return 0;
  std::vector<std::string> ids;
  {
    int listing = ::dup(records.get());
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!dir) {
      if (listing >= 0) ::close(listing);
      return 0;
    }
    while (const dirent* e = ::readdir(dir))
      if (uuid_text(e->d_name)) ids.emplace_back(e->d_name);
    ::closedir(dir);
  }
  std::size_t removed = 0;
  for (const auto& id : ids) {
    auto record = read_record(records.get(), id);
    // Records of folders beside other program folders are theirs to use.
    if (!record || record->parent.dev != parent_id->dev || record->parent.ino != parent_id->ino) continue;
    auto forget = [&] { (void)::unlinkat(records.get(), id.c_str(), 0); };
    const std::string name = kBackupPrefix + id;
    Fd folder;
    {
      std::lock_guard lock(backup_folders());
      folder = open_folder_at(parent.get(), name.c_str());  // a link is no folder of ours
      if (!folder) {
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) forget();
        continue;
      }
      // Whatever holds the name now is not the folder that was recorded.
      if (folder_identity(folder.get()) != record->folder) {
        forget();
        continue;
      }
      if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) continue;
    }
    // Without its token the folder was taken back from the sweep: it holds a copy the user keeps.
    struct stat marker {};
    if (read_own_file(folder.get(), kTokenFile) != record->token ||
        ::fstatat(folder.get(), kKeptMarker, &marker, AT_SYMLINK_NOFOLLOW) == 0) {
      forget();
      continue;
    }
    if (int e = remove_own(parent.get(), name, folder.get(), record->folder)) {
      install_logger()->warn("desktop_update phase=leftover_cleanup_failed error_kind={}", error_kind(e));
      continue;
    }
    forget();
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
  auto outcome = sync::catch_panic(
      [&] { return update_install::install_with_recovery(*app, env.data_dir, installer, deps.ops); });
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
