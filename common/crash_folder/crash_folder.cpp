/*
 * Keeps a private folder of crash records: opens it, adds records and removes the oldest beyond a
 * limit. Folder::open settles once that the path is a real directory with mode 0700 and keeps its
 * descriptor; write_new and prune then work relative to that descriptor, so a later swap of the
 * path does not redirect them. The stored path serves error messages only. write_new does not
 * prune, so the limit holds only when prune is called as well, and prune touches nothing whose
 * name is_record_name refuses.
 */
#include "common/crash_folder/crash_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "common/text/text.hpp"

namespace vtr::crash_folder {
namespace {

bool all_of(std::string_view s, bool (*pred)(char)) { return std::all_of(s.begin(), s.end(), pred); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool lower_hex(char c) { return digit(c) || (c >= 'a' && c <= 'f'); }
bool kind_char(char c) {
  return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

// 8-4-4-4-12 lower-case hexadecimal digits.
bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !lower_hex(s[i])) return false;
  }
  return true;
}

// YYYYMMDDTHHMMSS
bool is_stamp(std::string_view s) {
  return s.size() == 15 && s[8] == 'T' && all_of(s.substr(0, 8), digit) && all_of(s.substr(9), digit);
}

}  // namespace

bool is_record_name(std::string_view name) {
  constexpr std::string_view ext = ".json";
  if (name.size() <= ext.size() || name.substr(name.size() - ext.size()) != ext) return false;
  std::string_view stem = name.substr(0, name.size() - ext.size());
  // crash-<secs>-<uuid>
  if (stem.size() > 6 + 2 + 36 && stem.substr(0, 6) == "crash-" && is_uuid(stem.substr(stem.size() - 36))) {
    // The 37 characters are the UUID and the hyphen before it: a stem of 53 leaves 53 - 6 - 37 =
    // 10 digits.
    std::string_view secs = stem.substr(6, stem.size() - 6 - 37);
    if (stem[stem.size() - 37] == '-' && !secs.empty() && all_of(secs, digit)) return true;
  }
  // <kind>-<stamp>-<8 hex>
  constexpr std::size_t tail = 1 + 15 + 1 + 8;
  // The tail takes 25 characters and the kind needs at least one more. Within rest, hyphens stand
  // at 0 and 16, the stamp at 1 to 15 and the hex digits at 17 to 24.
  if (stem.size() <= tail) return false;
  std::string_view kind = stem.substr(0, stem.size() - tail), rest = stem.substr(stem.size() - tail);
  return rest[0] == '-' && rest[16] == '-' && is_stamp(rest.substr(1, 15)) && all_of(rest.substr(17), lower_hex) &&
         all_of(kind, kind_char);
}

vtr::Result<Folder> Folder::open(const fs::path& queue) {
  std::error_code ec;
  // An error here is not reported on its own; if the parent is still missing, the mkdir below
  // fails and gives the reason.
  if (queue.has_parent_path()) fs::create_directories(queue.parent_path(), ec);
  // EEXIST says only that the name is taken, perhaps by a file or a link; the open below decides
  // which.
  if (::mkdir(queue.c_str(), 0700) != 0 && errno != EEXIST)
    return vtr::err("cannot create " + queue.string() + ": " + text::os_error_text(errno));
  // O_NONBLOCK: a FIFO in the folder's place must not hold the writer.
  int fd = ::open(queue.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return vtr::err("refusing " + queue.string() + ": " + text::os_error_text(errno));
  // From here on the object owns the descriptor, so the early returns below close it.
  Folder folder(fd, queue);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return vtr::err("refusing " + queue.string() + ": not a folder");
  // The umask may have cut the mode given to mkdir, and an older folder may have any mode. The
  // mask 07777 makes set-id and sticky bits count as a difference too.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
    return vtr::err("cannot set the mode of " + queue.string() + ": " + text::os_error_text(errno));
  return folder;
}

// The source is left with -1, so its destructor closes nothing.
Folder::Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

vtr::Status Folder::write_new(const std::string& name, std::string_view text) const {
  const std::string shown = (path_ / name).string();
  int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return vtr::err("cannot create " + shown + ": " + text::os_error_text(errno));
  int error = 0;
  for (std::size_t done = 0; done < text.size() && !error;) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes zero bytes is treated as EIO, because retrying it might never end.
    if (n <= 0) error = n < 0 ? errno : EIO;
    else done += static_cast<std::size_t>(n);
  }
  // A write failure may surface only at close, so it counts as well, but an earlier error is kept.
  if (::close(fd) != 0 && !error) error = errno;
  if (!error) return {};
  // A cut record is no record: a full disk must not leave empty files behind.
  (void)::unlinkat(fd_, name.c_str(), 0);
  return vtr::err("cannot write " + shown + ": " + text::os_error_text(error));
}

void Folder::prune() const {
  struct Entry {
    std::string name;
    struct timespec mtime;
  };
  // A descriptor of its own is needed because closedir closes the one the stream was given, and
  // fd_ must stay open.
  int listing = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return;
  }
  std::vector<Entry> entries;
  while (const dirent* d = ::readdir(dir)) {
    if (!is_record_name(d->d_name)) continue;
    struct stat st {};
    // A link with a record's name is examined itself, not its target, and so is passed over.
    if (::fstatat(fd_, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    entries.push_back({d->d_name, st.st_mtim});
  }
  ::closedir(dir);
  if (entries.size() <= kKeepRecords) return;
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    return a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  // With 53 records, i runs from 0 to 2 and the three oldest go.
  for (std::size_t i = 0; i + kKeepRecords < entries.size(); ++i) (void)::unlinkat(fd_, entries[i].name.c_str(), 0);
}

}  // namespace vtr::crash_folder
