#include "platform/updater/installer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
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

// The text between slashes, empty parts included.
std::vector<std::string_view> slash_parts(std::string_view name) {
  std::vector<std::string_view> out;
  for (;;) {
    auto slash = name.find('/');
    out.push_back(name.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    name.remove_prefix(slash + 1);
  }
}

// The components of a relative name, "." dropped; nothing when it is absolute or climbs out.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> out;
  for (auto part : slash_parts(name)) {
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.emplace_back(part);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) {
    if (!s.empty()) s += '/';
    s += p;
  }
  return s;
}

// The links unpacked so far, by path, each with its target.
using Links = std::map<std::string, std::string>;

// More links in one resolution than the kernel would follow.
constexpr int kMaxLinksFollowed = 40;

// Where `target`, read in the folder `at`, leads once every link in `links` is followed, or
// nothing when it is absolute, climbs out of its top folder (at[0]) on the way, or follows too
// many links. A name that is not (yet) there is taken as a folder.
std::optional<std::vector<std::string>> resolve(const Links& links, std::vector<std::string> at, std::string_view target,
                                                int& budget) {
  if (at.empty() || target.empty() || target.front() == '/') return std::nullopt;
  for (auto part : slash_parts(target)) {
    if (part == "..") {
      if (at.size() == 1) return std::nullopt;
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.emplace_back(part);
      if (auto link = links.find(joined(at)); link != links.end()) {
        if (--budget < 0) return std::nullopt;
        at.pop_back();
        auto next = resolve(links, std::move(at), link->second, budget);
        if (!next) return std::nullopt;
        at = std::move(*next);
      }
    }
  }
  return at;
}

bool link_stays_inside(const Links& links, const std::string& path, std::string_view target) {
  auto at = *safe_components(path);
  at.pop_back();
  int budget = kMaxLinksFollowed;
  return resolve(links, std::move(at), target, budget).has_value();
}

// Program folders pack to about a third of their size; an archive that unpacks to far more than
// that is a bomb. Small archives get a floor, so that a little text or zeros never trips it.
constexpr std::uint64_t kUnpackedPerArchiveByte = 16;
constexpr std::uint64_t kUnpackedFloor = 64ull << 20;
constexpr std::uint64_t kUnpackedCap = 2ull << 30;
// What an entry costs besides its data: its header block.
constexpr std::uint64_t kEntryCost = 512;

std::uint64_t unpacked_bound(std::size_t archive_bytes) {
  return std::min(kUnpackedCap, std::max(kUnpackedFloor, kUnpackedPerArchiveByte * archive_bytes));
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
  const std::uint64_t bound = unpacked_bound(bytes.size());
  std::uint64_t total = 0;
  Links links;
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
    const std::string path = joined(*parts);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(links, path, target)) return refuse(name, "is a link that leaves its folder");
      links.emplace(path, target);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return refuse(name, "is not a file, folder or link");
    }
    if (archive_entry_perm(entry) & (S_ISUID | S_ISGID)) return refuse(name, "has a set-id bit");
    // Counted before anything of the entry is written: its declared size is what it unpacks to.
    total += kEntryCost;
    if (type == AE_IFREG && archive_entry_size_is_set(entry))
      total += static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
    if (total > bound)
      return vtr::err("the update archive unpacks to more than " + std::to_string(bound >> 20) + " MiB");
    archive_entry_set_pathname(entry, (root / path).c_str());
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
  // A link checked on its own may lead out through a link that came after it.
  for (const auto& [path, target] : links)
    if (!link_stays_inside(links, path, target)) return refuse(path, "is a link that leaves its folder");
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
