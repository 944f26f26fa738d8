#include "desktop/update/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/crypto/crypto.hpp"
#include "common/log/log.hpp"
#include "common/process/process.hpp"
#include "common/sync/thread.hpp"
#include "common/text/text.hpp"
#include "desktop/shell/config.hpp"
#include "desktop/update/log.hpp"

namespace vtr::update_install {
namespace {

std::shared_ptr<spdlog::logger> install_logger() {
  return log::logger(std::string(shell::kLogTarget) + "::update_install");
}

std::optional<fs::path>& start_exe_slot() {
  static std::optional<fs::path> slot;
  return slot;
}

// Removes a folder tree; the system error number of the first failure, 0 on success.
int remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  return ec ? ec.value() : 0;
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
  if (::mkdir(backup.c_str(), 0777) != 0) return vtr::err(kNotWritable);
  const fs::path previous = backup / "previous.app";
  if (auto copied = ops.copy(app, previous); !copied) {
    (void)remove_tree(backup);
    return copied;
  }

  auto installed = installer(app, backup);
  if (installed) {
    if (int e = remove_tree(backup))
      install_logger()->warn("desktop_update phase=backup_cleanup_failed error_kind={}", error_kind(e));
    return {};
  }

  auto recover = [&]() -> bool {
    struct stat now {};
    if (::lstat(app.c_str(), &now) != 0) {
      if (errno != ENOENT) return false;
    } else if (S_ISDIR(now.st_mode)) {
      if (remove_tree(app) != 0) return false;
    } else if (::unlink(app.c_str()) != 0) {
      return false;
    }
    return ops.rename(previous.c_str(), app.c_str()) == 0;
  };
  if (recover()) {
    (void)remove_tree(backup);
    return vtr::err(kRestored);
  }
  return vtr::err("The update failed and automatic recovery could not finish. The previous app is preserved at " +
                  text::lossy_utf8(previous.native()) + ". Keep this window open and restore that app before restarting.");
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
