#include "common/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/text/text.hpp"

namespace vtr::files {
namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The rename is only durable once the folder's entry is on disk too. By then the new file is in
// place, so a failure here changes nothing a caller could act on.
void sync_folder(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

vtr::Status create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return vtr::err(std::string("empty folder path"));
  std::filesystem::path so_far;
  for (const auto& part : dir.lexically_normal()) {
    so_far /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(so_far.c_str(), 0700) == 0) continue;
    int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(so_far.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return vtr::err(so_far.string() + ": " + text::os_error_text(e == EEXIST ? ENOTDIR : e));
  }
  return {};
}

std::string WriteFailure::text() const { return text::os_error_text(code); }

vtr::Result<void, WriteFailure> replace_file(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  using Step = WriteFailure::Step;
  // A hidden name of its own per write: two writers of one file never share a temporary, and
  // readers that list the folder by name ending pass it over.
  static std::atomic<unsigned> serial{0};
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  const std::string stem = "." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-";
  std::filesystem::path tmp;
  int fd = -1;
  // A temporary left by a process that died mid-write, whose pid this one now has, is no
  // obstacle: the next name is taken instead.
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    tmp = dir / (stem + std::to_string(serial++));
    do {
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return vtr::err(WriteFailure{Step::create, errno});
  int failed = 0;
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) failed = errno;
  if (::close(fd) != 0 && failed == 0 && errno != EINTR) failed = errno;
  if (failed != 0) {
    ::unlink(tmp.c_str());
    return vtr::err(WriteFailure{Step::write, failed});
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    failed = errno;
    ::unlink(tmp.c_str());
    return vtr::err(WriteFailure{Step::replace, failed});
  }
  sync_folder(dir);
  return {};
}

vtr::Status write_file_replacing(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  if (auto done = replace_file(target, bytes, mode); !done) return vtr::err(done.error().text());
  return {};
}

}  // namespace vtr::files
