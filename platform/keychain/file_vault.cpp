/*
 * Keeps one item as a file and lets tests make it misbehave. Load, save and clear each pass
 * through a common gate that applies the delays, waits and failures set in memory or by marker
 * files, and touch the item only when the gate lets them. In-memory settings and markers are read
 * afresh on each call, so a test can change them while the vault is in use.
 */
#include "platform/keychain/file_vault.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/files/files.hpp"

namespace vtr::keychain {
namespace {

std::string os_error(const char* what, int code) {
  return std::string(what) + ": " + std::strerror(code) + " (os error " + std::to_string(code) + ")";
}

// Any byte outside a small safe set is escaped, so the names can never leave the folder.
std::string escape(const std::string& s) {
  // '%' and '@' are escaped too, so different pairs give different file names and the '@' between
  // the parts stays unambiguous: service "a/b" with account "x@y" gives "a%2Fb@x%40y.item".
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Uses lstat, so even a dangling link counts as a marker.
bool marker_present(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A missing, empty or non-numeric file gives 0, meaning no delay. Reading one byte less than the
// buffer keeps the terminating zero that atoi needs.
int read_number(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[32] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  return n > 0 ? std::atoi(buf) : 0;
}

// Creates only the last component, so the parent must exist. An existing folder keeps its mode,
// and a link to a folder is refused because lstat does not follow it.
vtr::Result<void, VaultError> ensure_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return vtr::err(VaultError{os_error("cannot create the vault folder", errno)});
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return vtr::err(VaultError{os_error("cannot read the vault folder", errno)});
  if (!S_ISDIR(st.st_mode)) return vtr::err(VaultError{"the vault folder is not a folder"});
  return {};
}

}  // namespace

// The faults may be null; each use checks for that.
FileVault::FileVault(std::filesystem::path dir, std::string service, std::string account,
                     std::shared_ptr<FileVaultFaults> faults)
    : dir_(std::move(dir)), service_(std::move(service)), account_(std::move(account)), faults_(std::move(faults)) {}

std::filesystem::path FileVault::item_path() const { return dir_ / (escape(service_) + "@" + escape(account_) + ".item"); }

// The order matters: the hook, the delay and the open prompt come first, and the failures are
// looked up after them. A test can therefore lock the vault while a call is waiting and see that
// call fail.
vtr::Result<void, VaultError> FileVault::enter(VaultCall call) {
  if (faults_ && faults_->on_call) faults_->on_call(call);
  int delay = faults_ ? faults_->delay_ms.load() : 0;
  // The marker file's number applies only when the in-memory delay is not positive.
  if (delay <= 0) delay = read_number(dir_ / "fault-delay-ms");
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // After 60 seconds the call goes on as if the prompt had closed, so a forgotten marker cannot
  // hang a test forever.
  while (marker_present(dir_ / "prompt-open") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool locked = (faults_ && faults_->locked.load()) || marker_present(dir_ / "fault-locked");
  // Checked before the read and write faults, so with several set the caller gets no_access and
  // not a general failure.
  if (locked) return vtr::err(VaultError{"the keyring is locked", VaultErrorKind::no_access});
  if (call == VaultCall::load && ((faults_ && faults_->fail_read.load()) || marker_present(dir_ / "fault-read"))) {
    return vtr::err(VaultError{"reading the item failed"});
  }
  if (call != VaultCall::load && ((faults_ && faults_->fail_write.load()) || marker_present(dir_ / "fault-write"))) {
    return vtr::err(VaultError{"writing the item failed"});
  }
  return {};
}

vtr::Result<std::optional<std::string>, VaultError> FileVault::load() {
  if (auto r = enter(VaultCall::load); !r) return vtr::err(r.error());
  int fd = ::open(item_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // No file means no item, which is a success with an empty optional. A link in the item's place
    // fails instead, because of O_NOFOLLOW.
    if (errno == ENOENT) return std::optional<std::string>{};
    return vtr::err(VaultError{os_error("cannot open the item", errno)});
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return vtr::err(VaultError{os_error("cannot read the item", e)});
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>{std::move(data)};
}

vtr::Result<void, VaultError> FileVault::save(const std::string& data) {
  if (auto r = enter(VaultCall::save); !r) return r;
  if (auto r = ensure_dir(dir_); !r) return r;
  // Owner-only from creation, so the data is never readable by others, not even briefly.
  auto written = vtr::files::replace_file(item_path(), data, 0600);
  if (written) return {};
  using Step = vtr::files::WriteFailure::Step;
  const auto& failure = written.error();
  // The failing step picks the wording, and the system's code is appended to it.
  const char* what = failure.step == Step::create  ? "cannot create the item"
                     : failure.step == Step::write ? "cannot write the item"
                                                   : "cannot replace the item";
  return vtr::err(VaultError{os_error(what, failure.code)});
}

vtr::Result<void, VaultError> FileVault::clear() {
  if (auto r = enter(VaultCall::clear); !r) return r;
  // Deleting an item that is not there succeeds, so clear can be repeated.
  if (::unlink(item_path().c_str()) != 0 && errno != ENOENT) {
    return vtr::err(VaultError{os_error("cannot delete the item", errno)});
  }
  return {};
}

}  // namespace vtr::keychain
