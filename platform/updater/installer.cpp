#include "platform/updater/installer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/text/text.hpp"

namespace vtr::updater {
namespace {

namespace fs = std::filesystem;

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// The components of a relative name, "." dropped; nothing when it is absolute or climbs out.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    auto slash = name.find('/', pos);
    std::string_view part = name.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Whether a link at `components` pointing at `target` stays inside the unpacking root.
bool link_stays_inside(const std::vector<std::string>& components, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  long depth = static_cast<long>(components.size()) - 1;  // the link's own folder
  std::size_t pos = 0;
  while (pos <= target.size()) {
    auto slash = target.find('/', pos);
    std::string_view part = target.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return true;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) {
    if (!s.empty()) s += '/';
    s += p;
  }
  return s;
}

vtr::Status refuse(std::string_view name, std::string_view why) {
  return vtr::err("the update archive entry \"" + text::lossy_utf8(name) + "\" " + std::string(why));
}

bool regular_file_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

vtr::Status unpack(std::string_view bytes, const std::string& work_folder) {
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x1f || static_cast<unsigned char>(bytes[1]) != 0x8b)
    return vtr::err("the update archive is not gzip-compressed");
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return vtr::err("the update archive could not be opened");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return vtr::err("the update archive is damaged: " + archive_text(in.get()));

  // Names are joined to the folder's real path: the extractor refuses any path through a link.
  std::error_code ec;
  const fs::path root = fs::canonical(work_folder, ec);
  if (ec) return vtr::err("the update could not be unpacked: " + ec.message());
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return vtr::err("the update archive is damaged: " + archive_text(in.get()));
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    auto parts = safe_components(name);
    if (!parts) return refuse(name, "has an absolute name or climbs out of its folder");
    if (archive_entry_hardlink(entry)) return refuse(name, "is a hard link");
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*parts, target)) return refuse(name, "is a link that leaves the archive");
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return refuse(name, "is not a file, folder or link");
    }
    if (archive_entry_perm(entry) & (S_ISUID | S_ISGID)) return refuse(name, "has a set-id bit");
    archive_entry_set_pathname(entry, (root / joined(*parts)).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return vtr::err("the update archive could not be unpacked: " + archive_text(out.get()));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      r = archive_read_data_block(in.get(), &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK) return vtr::err("the update archive is damaged: " + archive_text(in.get()));
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
        return vtr::err("the update archive could not be unpacked: " + archive_text(out.get()));
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return vtr::err("the update archive could not be unpacked: " + archive_text(out.get()));
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return vtr::err("the update archive could not be unpacked: " + archive_text(out.get()));
  return {};
}

vtr::Status install_archive(std::string_view archive, const std::string& app_folder, const std::string& work_folder,
                            const std::vector<std::string>& required) {
  const fs::path work(work_folder);
  const fs::path staging = work / "unpacked";
  if (::mkdir(staging.c_str(), 0700) != 0)
    return vtr::err("the update could not be unpacked: " + text::os_error_text(errno));
  if (auto unpacked = unpack(archive, staging.string()); !unpacked) return unpacked;

  std::error_code ec;
  std::vector<fs::path> top;
  for (const auto& e : fs::directory_iterator(staging, ec)) top.push_back(e.path());
  if (ec) return vtr::err("the unpacked update could not be read: " + ec.message());
  struct stat st {};
  if (top.size() != 1 || ::lstat(top[0].c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return vtr::err("the update archive does not hold exactly one program folder");
  const fs::path fresh = top[0];
  for (const auto& r : required)
    if (!regular_file_no_follow(fresh / r)) return vtr::err("the update archive lacks " + r);

  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, app_folder.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    return vtr::err("the update could not be put in place: " + text::os_error_text(errno));
  // File systems without an atomic exchange: move the old folder aside, then the new one in.
  const fs::path aside = work / "replaced";
  if (::rename(app_folder.c_str(), aside.c_str()) != 0)
    return vtr::err("the update could not be put in place: " + text::os_error_text(errno));
  if (::rename(fresh.c_str(), app_folder.c_str()) != 0) {
    int e = errno;
    (void)::rename(aside.c_str(), app_folder.c_str());
    return vtr::err("the update could not be put in place: " + text::os_error_text(e));
  }
  return {};
}

}  // namespace vtr::updater
