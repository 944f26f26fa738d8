#include "desktop/shell/folders.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "common/text/text.hpp"

namespace vtr::shell {

vtr::Status create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return vtr::err(std::string("empty folder path"));
  std::filesystem::path so_far;
  for (const auto& part : dir.lexically_normal()) {
    so_far /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(so_far.c_str(), 0700) == 0) continue;
    int e = errno;
    struct stat st{};
    if (e == EEXIST && ::stat(so_far.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return vtr::err(so_far.string() + ": " + text::os_error_text(e == EEXIST ? ENOTDIR : e));
  }
  return {};
}

}  // namespace vtr::shell
