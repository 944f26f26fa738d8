/*
 * Creates owner-only folder chains, and replaces a file by writing a temporary beside it and
 * renaming that over the target.
 */
#include "desktop/shell/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "common/process/process.hpp"
#include "common/text/text.hpp"

namespace vtr::shell {

// Mode 0700 applies only to folders made here; existing ones keep theirs. "/a/b/../c" is
// normalised first, so "b" is never created.
vtr::Status create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return vtr::err(std::string("empty folder path"));
  std::filesystem::path so_far;
  for (const auto& part : dir.lexically_normal()) {
    so_far /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(so_far.c_str(), 0700) == 0) continue;
    int e = errno;
    struct stat st{};
    // An existing folder, or a link to one, is accepted; anything else in the way is reported as
    // ENOTDIR.
    if (e == EEXIST && ::stat(so_far.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return vtr::err(so_far.string() + ": " + text::os_error_text(e == EEXIST ? ENOTDIR : e));
  }
  return {};
}

vtr::Status write_file_replacing(const std::filesystem::path& path, std::string_view text) {
  // A name of its own per write: two writers of one file never share a temporary.
  static std::atomic<unsigned> serial{0};
  std::filesystem::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  auto fd = process::open_cloexec(tmp.string(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!fd) return vtr::err(fd.error());
  if (auto written = process::write_all(fd->get(), text); !written) {
    fd->reset();
    ::unlink(tmp.c_str());
    return written;
  }
  fd->reset();
  // The temporary sits in the target's folder, so the rename stays on one filesystem and swaps the
  // name atomically.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return vtr::err(text::os_error_text(e));
  }
  return {};
}

}  // namespace vtr::shell
