/*
 * Reaches into folders whose contents come from elsewhere: opens and reads regular files without
 * hanging, and tells whether a path stays below a folder once links are resolved. read_regular
 * builds on open_regular and adds a size bound, while resolve_inside gives the canonical pair that
 * Resolved::relative cuts. Failures come back as -1, an empty optional or a status.
 */
#include "desktop/workstation/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/files/files.hpp"
#include "common/text/text.hpp"
#include "desktop/supervisor/settings.hpp"

namespace vtr::workstation {

fs::path data_dir() { return supervisor::conventional_data_dir(); }

vtr::Status write_seen_marker(const std::string& name) {
  fs::path dir = data_dir();
  if (auto made = files::create_private_dirs(dir); !made) return made;
  return files::write_file_replacing(dir / name, "{\"seen\":true}\n");
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The type check uses fstat on the open descriptor, not the path, so it describes the very file
// that is returned even if the name is replaced meanwhile. O_NONBLOCK lets a FIFO without a writer
// open at once, to be refused by that check. The caller closes the descriptor.
int open_regular(const fs::path& p, bool follow, struct stat& st) {
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::open(p.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::string> read_regular(const fs::path& p, std::size_t limit) {
  struct stat st{};
  const int fd = open_regular(p, true, st);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  // A file already too large is refused before any read.
  bool whole = static_cast<std::uintmax_t>(st.st_size) <= limit;
  // Read to the end, not to the size: the file may have grown since its status was read.
  char buf[65536];
  while (whole) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      whole = n == 0;
      break;
    }
    bytes.append(buf, static_cast<std::size_t>(n));
    // Checked after each append, so a growing file costs at most one buffer beyond the limit.
    whole = bytes.size() <= limit;
  }
  ::close(fd);
  if (!whole) return std::nullopt;
  return bytes;
}

std::string_view Resolved::relative() const {
  if (file.size() <= root.size()) return {};
  // Root "/srv/a" and file "/srv/a/b.html" give substr(7), "b.html"; root "/" already ends in the
  // separator, so only one character goes.
  return std::string_view(file).substr(root == "/" ? 1 : root.size() + 1);
}

std::optional<Resolved> resolve_inside(const fs::path& folder, const fs::path& path) {
  // realpath needs the path to exist, so a missing file ends in nullopt, just as one outside the
  // folder does.
  auto canonical = [](const fs::path& p) -> std::optional<std::string> {
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf)) return std::nullopt;
    return std::string(buf);
  };
  auto root = canonical(folder);
  if (!root) return std::nullopt;
  auto file = canonical(path);
  if (!file) return std::nullopt;
  // The closing slash keeps siblings out: "/srv/ab" does not start with "/srv/a/".
  const std::string prefix = *root == "/" ? "/" : *root + "/";
  if (*file != *root && !file->starts_with(prefix)) return std::nullopt;
  return Resolved{std::move(*root), std::move(*file)};
}

std::string path_text(const fs::path& p) { return text::lossy_utf8(p.native()); }

nlohmann::ordered_json path_or_null(const std::optional<fs::path>& p) {
  if (!p) return nullptr;
  return path_text(*p);
}

}  // namespace vtr::workstation
