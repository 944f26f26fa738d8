#include "common/crash_folder/crash_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "common/text/text.hpp"

namespace vtr::crash_folder {

vtr::Status prepare(const fs::path& queue) {
  std::error_code ec;
  if (queue.has_parent_path()) fs::create_directories(queue.parent_path(), ec);
  if (::mkdir(queue.c_str(), 0700) != 0 && errno != EEXIST)
    return vtr::err("cannot create " + queue.string() + ": " + text::os_error_text(errno));
  if (::chmod(queue.c_str(), 0700) != 0)
    return vtr::err("cannot set the mode of " + queue.string() + ": " + text::os_error_text(errno));
  return {};
}

vtr::Status write_new(const fs::path& file, std::string_view text) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return vtr::err("cannot create " + file.string() + ": " + text::os_error_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return vtr::err("cannot write " + file.string() + ": " + text::os_error_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return vtr::err("cannot write " + file.string() + ": " + text::os_error_text(errno));
  return {};
}

void prune(const fs::path& queue, const Select& select) {
  struct Entry {
    fs::path path;
    std::optional<struct timespec> mtime;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(queue, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (!select(*it)) continue;
    struct stat st {};
    Entry e{it->path(), std::nullopt};
    if (::lstat(e.path.c_str(), &st) == 0) e.mtime = st.st_mtim;
    entries.push_back(std::move(e));
  }
  if (entries.size() <= kKeepRecords) return;
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (!a.mtime || !b.mtime) return !a.mtime && b.mtime;
    if (a.mtime->tv_sec != b.mtime->tv_sec) return a.mtime->tv_sec < b.mtime->tv_sec;
    return a.mtime->tv_nsec < b.mtime->tv_nsec;
  });
  for (std::size_t i = 0; i + kKeepRecords < entries.size(); ++i) (void)::unlink(entries[i].path.c_str());
}

}  // namespace vtr::crash_folder
