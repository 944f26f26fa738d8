/*
 * Gives each venture its own folder under the user's documents and remembers where it is.
 * ensure_venture_workspace is the way through: it checks the id, picks a folder, creates it, puts
 * in a marker with the id, starts a git repository and saves the path in a record under the data
 * directory. Later calls go by the record first and fall back to deriving the name, where the
 * marker tells a venture's own folder from another's.
 */
#include "desktop/workstation/ventures.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/files/files.hpp"
#include "common/json/json.hpp"
#include "common/log/log.hpp"
#include "common/process/process.hpp"
#include "common/text/text.hpp"
#include "desktop/product/product.hpp"
#include "desktop/workstation/files.hpp"
#include "platform/macos/user_dirs.hpp"

namespace vtr::workstation::ide {
namespace {

// Uses lstat so that a dangling link counts as something there and its name is not taken for free.
bool nothing_at(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) != 0;
}

// Follows links, so a link to a directory is accepted as the directory itself.
bool is_dir_followed(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The marker and the record are a line or two; a folder's marker may be anything a cloned
// repository holds, so only a regular file of a bounded size is read, never waited on.
std::optional<std::string> read_text(const fs::path& p) {
  auto s = read_regular(p, 1024 * 1024);
  if (!s || !text::is_valid_utf8(*s)) return std::nullopt;
  return s;
}

// Turns "ven_ab12" into "ab12"; the bare "ven_" becomes empty, which resolve_in covers with a
// fixed name.
std::string_view without_prefix(std::string_view id) {
  if (id.size() >= 4 && id.starts_with("ven_")) id.remove_prefix(4);
  return id;
}

// Whether the folder holds only dot-names and the task file (or nothing).
std::optional<bool> holds_only_ours(const fs::path& dir) {
  // Nullopt means the directory could not be opened, for instance because the path is a plain
  // file. The error code keeps the iterator from throwing.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = text::lossy_utf8(it->path().filename().native());
    if (name.empty() || (!name.starts_with('.') && name != kTaskFileName)) return false;
  }
  return true;
}

vtr::Status os_error(int errnum) { return vtr::err(text::os_error_text(errnum)); }

// Creates the marker unless something (even a dangling link) is there already.
vtr::Status write_marker(const fs::path& file, const std::string& venture_id) {
  // O_EXCL leaves the content of an existing marker untouched, and EEXIST counts as success, so
  // repeated calls for one folder are harmless.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return os_error(errno);
  }
  auto written = process::write_all(fd, venture_id + "\n");
  // The descriptor is closed whether or not the write worked, and errno is saved at once. A write
  // error is reported ahead of a close error.
  int close_err = ::close(fd) != 0 ? errno : 0;
  if (!written) return written;
  if (close_err) return os_error(close_err);
  return {};
}

// A git that fails is no failure of the workspace; one that cannot start is told in the log.
void git_init(const fs::path& dir) {
  // The child is waited for so that it does not linger as a zombie and the repository is in place
  // before the caller goes on; its exit status is ignored.
  auto cmd = process::tool_command("git", "git", {"init"});
  cmd.cwd(dir.string());
  auto child = process::spawn(cmd);
  if (!child) {
    log::logger(product::kLogTarget)->error("venture folder {} has no git repository: {}", dir.string(), child.error());
    return;
  }
  (void)child->wait();
}

}  // namespace

// The id becomes a single path component in workspace_record_path. A slash or ".." would lead out
// of the ventures directory, and a NUL would cut the path short in system calls.
vtr::Status check_venture_id(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos)
    return vtr::err("invalid venture id: it must name a single folder (not empty, \".\" or \"..\", no \"/\")");
  return {};
}

fs::path projects_root() {
  fs::path docs;
  if (auto reported = macos::documents_dir()) {
    docs = *reported;
  } else {
    // Without a reported documents directory the path is built from HOME, and without HOME from
    // the current directory.
    const char* home = std::getenv("HOME");
    docs = fs::path(home ? home : ".") / "Documents";
  }
  return docs / "Quorlin" / "ventures";
}

fs::path workspace_record_path(const fs::path& data_dir, const std::string& venture_id) {
  return data_dir / "ventures" / venture_id / "workspace.json";
}

// A record that is missing, unreadable or malformed gives nullopt, and so does one whose folder no
// longer exists, which sends resolve_in back to deriving a folder.
std::optional<fs::path> read_remembered_path(const fs::path& data_dir, const std::string& venture_id) {
  auto raw = read_text(workspace_record_path(data_dir, venture_id));
  if (!raw) return std::nullopt;
  auto doc = vtr::json::parse(*raw);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("path");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  fs::path p = it->get<std::string>();
  if (!is_dir_followed(p)) return std::nullopt;
  return p;
}

// Runs of other characters become one dash, with none at either end. "Café Bar!" gives "caf-bar":
// the lead byte of the accented letter adds a dash, its second byte is skipped, the space finds a
// dash already there, and the dash from "!" is trimmed. A text without ASCII letters or digits
// gives an empty string.
std::string slugify(std::string_view text) {
  std::string out;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(ch);
    } else if (c >= 0x80 && (c & 0xC0) == 0x80) {
      // A continuation byte belongs to the character whose lead byte already counted.
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// Takes the last six letters and digits, case kept: "a1-b2c3d4" gives "b2c3d4". A shorter id is
// returned whole, possibly empty.
std::string short_id(std::string_view id) {
  std::string kept;
  for (char c : id)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) kept.push_back(c);
  return kept.size() > 6 ? kept.substr(kept.size() - 6) : kept;
}

// Only picks a path and creates nothing. For "My App" and "ven_12ab34cd" the candidate is
// "my-app"; if that folder belongs to something else, the answer is "my-app-ab34cd".
fs::path resolve_in(const fs::path& root, const fs::path& data_dir, const std::string& venture_id,
                    const std::optional<std::string>& folder_name) {
  if (auto remembered = read_remembered_path(data_dir, venture_id)) return *remembered;
  const std::string_view bare = without_prefix(venture_id);
  std::string base = folder_name ? slugify(*folder_name) : std::string();
  if (base.empty()) base = slugify(bare);
  if (base.empty()) base = "venture";
  const fs::path candidate = root / base;
  if (nothing_at(candidate)) return candidate;
  // A marker with this id means the folder is already ours, and one without it sends us on to the
  // suffixed name. With no readable marker, the folder is used if it holds no foreign files or
  // cannot be listed.
  if (auto marker = read_text(candidate / kMarkerName)) {
    if (marker->find(venture_id) != std::string::npos) return candidate;
  } else {
    auto ours = holds_only_ours(candidate);
    if (!ours || *ours) return candidate;
  }
  const std::string sid = short_id(bare);
  if (sid.empty()) return candidate;
  return root / (base + "-" + sid);
}

// Tries the directory itself first and climbs to the parent only on ENOENT, so an existing path
// costs one mkdir and a check. The comparison with the parent ends the climb at the root.
vtr::Status create_dir_all(const fs::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int e = errno;
  if (e == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_dir_all(dir.parent_path()); !parent) return parent;
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    e = errno;
  }
  // Covers a directory that was already there or that another process made in the meantime; a
  // plain file in its place still gives the error.
  if (is_dir_followed(dir)) return {};
  return os_error(e);
}

// The order matters. The id is checked before it enters any path, and the marker is written before
// the record, so if a later step fails, the next call with the same name can recognise the folder
// by its marker.
vtr::Result<fs::path> ensure_venture_workspace(const fs::path& data_dir, const std::string& venture_id,
                                               const std::optional<std::string>& folder_name) {
  if (auto ok = check_venture_id(venture_id); !ok) return vtr::err(ok.error());
  const fs::path folder = resolve_in(projects_root(), data_dir, venture_id, folder_name);
  if (auto made = create_dir_all(folder); !made) return vtr::err(made.error());
  if (auto marked = write_marker(folder / kMarkerName, venture_id); !marked) return vtr::err(marked.error());
  // Anything named .git counts, including a file or a link, so an existing repository is not
  // initialised again.
  if (nothing_at(folder / ".git")) git_init(folder);
  const fs::path record = workspace_record_path(data_dir, venture_id);
  if (auto made = create_dir_all(record.parent_path()); !made) return vtr::err(made.error());
  nlohmann::ordered_json doc;
  // JSON text must be valid UTF-8, while a path on disk may hold any bytes.
  doc["path"] = text::lossy_utf8(folder.native());
  doc["venture_id"] = venture_id;
  if (auto written = files::write_file_replacing(record, vtr::json::dump(doc, vtr::json::compact()), 0666); !written)
    return vtr::err(written.error());
  return folder;
}

}  // namespace vtr::workstation::ide
