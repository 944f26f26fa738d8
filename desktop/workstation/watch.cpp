/*
 * Reports what gets written into a folder and the state of the landing page in it. A recursive
 * listing of paths with modification times is compared with the previous one, and an inotify
 * descriptor tells whether a new listing is needed. The watch loop pauses, asks for the change
 * note, lists and compares, then checks whether index.html has been left alone long enough to
 * announce it and stop. The one-shot reader works out readiness afresh from the page's text and
 * file times, keeping nothing between calls.
 */
#include "desktop/workstation/watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <thread>

#include "common/text/text.hpp"
#include "desktop/workstation/files.hpp"
#include "desktop/workstation/preview.hpp"
#include "desktop/workstation/ventures.hpp"

namespace vtr::workstation::ide {
namespace {

// The root is depth 0, so files in a folder at depth 4 are still listed and deeper ones are not.
// The limit also bounds the recursion should a link lead back to a folder that contains it.
constexpr int kMaxDepth = 4;
constexpr std::size_t kNamed = 6;
constexpr std::uintmax_t kFinalSize = 200;
constexpr std::size_t kPreviewSize = 41;
constexpr std::size_t kReadySize = 200;
// Far more than a landing page or its stylesheet holds; a larger file counts as unreadable.
constexpr std::size_t kLandingFileLimit = 4 * 1024 * 1024;

// IN_ATTRIB is needed because new_files compares modification times, and a touch changes those
// without writing any data.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// A skipped folder is neither listed nor watched, so writes inside node_modules cause no walk.
bool skipped(const std::string& name) { return name.starts_with('.') || name == "dist" || name == "node_modules"; }

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Division truncates toward zero, so times before the epoch need the correction to keep tv_nsec in
// 0 to 999'999'999: -1.5 s first gives -1 s and -500'000'000 ns, then -2 s and 500'000'000 ns.
timespec to_timespec(time::SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec out{};
  out.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  out.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (out.tv_nsec < 0) {
    out.tv_nsec += 1'000'000'000;
    out.tv_sec -= 1;
  }
  return out;
}

// Follows links, so the type, size and time are those of the target; any failure gives nullopt.
std::optional<struct stat> stat_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// The status of `name` in the folder when it lies inside the folder, links resolved.
std::optional<struct stat> stat_inside(const fs::path& folder, const char* name) {
  auto resolved = resolve_inside(folder, folder / name);
  if (!resolved) return std::nullopt;
  return stat_of(resolved->file);
}

// The text of a regular file of the folder, when it lies inside the folder and reads as UTF-8.
std::optional<std::string> read_utf8_inside(const fs::path& folder, const char* name) {
  auto resolved = resolve_inside(folder, folder / name);
  if (!resolved) return std::nullopt;
  auto s = read_regular(resolved->file, kLandingFileLimit);
  if (!s || !text::is_valid_utf8(*s)) return std::nullopt;
  return s;
}

}  // namespace

ChangeWatch::ChangeWatch() {
  // Non-blocking mode is required: drain reads until the queue is empty, and its last read would
  // otherwise hang.
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  usable_ = fd_ >= 0;
}

ChangeWatch::~ChangeWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void ChangeWatch::add(const fs::path& p) {
  if (!usable_) return;
  // A path that has vanished or may not be read is passed over. Any other failure, such as
  // reaching the system's watch limit, would leave changes unseen, so the object stops relying on
  // inotify for good. Adding a path again only updates its watch, so repeated walks do not pile
  // them up.
  if (::inotify_add_watch(fd_, p.c_str(), kWatchMask) < 0 && errno != ENOENT && errno != EACCES) usable_ = false;
}

// The events' contents are dropped: one note is enough, because the next walk finds out what
// changed.
void ChangeWatch::drain() {
  alignas(inotify_event) char buf[16384];
  while (true) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    changed_ = true;
  }
}

// Waits the full time even when events arrive early, so a burst of writes leads to one walk.
void ChangeWatch::pause(std::chrono::milliseconds how_long) {
  const auto end = std::chrono::steady_clock::now() + how_long;
  if (!usable_) {
    std::this_thread::sleep_until(end);
    return;
  }
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // An interrupted poll goes round again with the time left. Other failures give up on inotify
    // but still sleep to the end, which keeps the pace of the passes.
    if (r < 0 && errno != EINTR) {
      usable_ = false;
      std::this_thread::sleep_until(end);
      break;
    }
    // Any event, an overflow of the queue included, calls for a walk.
    if (r > 0) drain();
  }
}

bool ChangeWatch::take_changed() {
  // Without a usable watch the answer stays true, which turns the caller into a plain poller.
  bool c = changed_ || !usable_;
  changed_ = false;
  return c;
}

void walk(const fs::path& root, const fs::path& dir, int depth, Snapshot& out, ChangeWatch* watch) {
  if (depth > kMaxDepth) return;
  // Watched before listed: a file made after the listing is an event, one made before is listed.
  if (watch) watch->add(dir);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    const std::string name = text::lossy_utf8(p.filename().native());
    if (skipped(name)) continue;
    // A link may lead anywhere: only what it resolves to inside the folder is the folder's.
    const bool link = it->is_symlink(ec);
    // Checked against the root, not the current folder, so a link between two subfolders is still
    // accepted.
    if (link && !resolve_inside(root, p)) continue;
    auto st = stat_of(p);
    if (st && S_ISDIR(st->st_mode)) {
      walk(root, p, depth + 1, out, watch);
      continue;
    }
    if (!st) continue;
    // The watch on the parent folder does not report writes to a link's target, so the target gets
    // its own.
    if (watch && link) watch->add(p);
    const std::string& whole = p.native();
    const std::string& base = root.native();
    std::string rel;
    // The size test keeps the index in range, and the slash test stops "/p/v" from matching
    // "/p/v2/a". With root "/p/v", "/p/v/css/a.css" becomes "css/a.css".
    if (whole.size() > base.size() && whole.starts_with(base) && (base.ends_with('/') || whole[base.size()] == '/'))
      rel = whole.substr(base.size() + (base.ends_with('/') ? 0 : 1));
    else
      rel = whole;
    out.push_back({text::lossy_utf8(rel), st->st_mtim});
  }
}

Snapshot snapshot(const fs::path& folder, ChangeWatch* watch) {
  Snapshot out;
  walk(folder, folder, 0, out, watch);
  // Directory order is unspecified; sorting makes the reported order repeatable. The time decides
  // when two names became equal through lossy_utf8.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    if (a.path != b.path) return a.path < b.path;
    return earlier(a.mtime, b.mtime);
  });
  return out;
}

// An entry counts as seen only if path and time both match, so a time that moved backwards is
// reported too. Deleted files are not reported.
std::vector<std::string> new_files(const Snapshot& prev, const Snapshot& next) {
  std::set<std::pair<std::string, std::pair<long long, long>>> seen;
  for (const auto& e : prev) seen.insert({e.path, {static_cast<long long>(e.mtime.tv_sec), e.mtime.tv_nsec}});
  std::vector<std::string> out;
  for (const auto& e : next) {
    if (e.path.ends_with(kTaskFileName) || e.path.ends_with(kMarkerName)) continue;
    if (!seen.count({e.path, {static_cast<long long>(e.mtime.tv_sec), e.mtime.tv_nsec}})) out.push_back(e.path);
  }
  return out;
}

nlohmann::ordered_json progress(const std::string& text, const std::vector<std::string>& files, bool done,
                                const std::string& preview_url) {
  nlohmann::ordered_json j;
  j["text"] = text;
  j["files"] = files;
  j["done"] = done;
  j["preview_url"] = preview_url;
  return j;
}

void watch_repo(webview::App app, fs::path folder, WatchTiming timing) {
  const time::Clock& clock = *timing.clock;
  ChangeWatch watch;
  // The first listing is the baseline and is not reported. It also sets the watches; the initial
  // note can then be cleared without losing events, since those stay queued until pause drains
  // them.
  Snapshot prev = snapshot(folder, &watch);
  (void)watch.take_changed();
  (void)app.emit("ide-progress", progress("Watching " + text::lossy_utf8(folder.native()) +
                                              " \u2014 files Cursor writes will show up here.",
                                          {}, false, ""));
  const time::SystemTime start = clock.now();
  time::SystemTime last_change = start;
  bool index_seen = false;
  for (int pass = 0; pass < timing.passes; ++pass) {
    watch.pause(timing.pause);
    if (watch.take_changed()) {
      Snapshot next = snapshot(folder, &watch);
      auto fresh = new_files(prev, next);
      if (!fresh.empty()) {
        const time::SystemTime noted = clock.now();
        for (const auto& f : fresh)
          if (f == "index.html" || f.ends_with("/index.html")) index_seen = true;
        // With nine fresh files, both the text and the list carry the first six in path order.
        std::vector<std::string> named(fresh.begin(), fresh.begin() + std::min(fresh.size(), kNamed));
        std::string joined;
        for (const auto& f : named) joined += (joined.empty() ? "" : ", ") + f;
        (void)app.emit("ide-progress", progress("Cursor wrote " + joined, named, false, ""));
        last_change = noted;
      }
      prev = std::move(next);
    }
    // Looked up on every pass, even without a walk, because the page becomes ready through time
    // passing and not through a change.
    auto st = stat_inside(folder, "index.html");
    const bool big_enough = st && S_ISREG(st->st_mode) && static_cast<std::uintmax_t>(st->st_size) > kFinalSize;
    const time::SystemTime now = clock.now();
    // The first comparison covers a system clock set back below last_change; the pass then counts
    // as not quiet.
    const bool quiet = now >= last_change && now - last_change >= timing.quiet;
    const bool touched = st && !earlier(st->st_mtim, to_timespec(start));
    // A page that was there before and is untouched does not end the watch. index_seen covers one
    // that arrived with an old modification time, as when a copy preserves times. If the passes
    // run out first, no done event is sent.
    if (big_enough && quiet && (touched || index_seen)) {
      auto url = start_landing_preview(folder);
      const std::string address = url ? *url : "";
      const std::string text = address.empty()
                                   ? "Landing page files are ready. Review them, then click Landing page looks ready."
                                   : "Preview is live at " + address +
                                         " \u2014 review it, then click Landing page looks ready.";
      (void)app.emit("ide-progress", progress(text, {"index.html"}, true, address));
      return;
    }
  }
}

vtr::Result<nlohmann::ordered_json> read_venture_landing(const fs::path& data_dir, const std::string& venture_id,
                                                          const std::optional<std::string>& folder_name,
                                                          const time::Clock& clock) {
  if (auto ok = check_venture_id(venture_id); !ok) return vtr::err(ok.error());
  fs::path folder;
  if (auto remembered = read_remembered_path(data_dir, venture_id))
    folder = *remembered;
  else
    folder = resolve_in(projects_root(), data_dir, venture_id, folder_name);
  auto folder_st = stat_of(folder);
  if (!folder_st || !S_ISDIR(folder_st->st_mode)) return vtr::err("No venture folder on this Mac yet.");

  const std::string html = read_utf8_inside(folder, "index.html").value_or("");
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  for (const char* name : {"main.css", "style.css", "styles.css"})
    if (auto css = read_utf8_inside(folder, name)) files[name] = *css;
  std::optional<timespec> latest;
  for (const char* name : {"index.html", "styles.css", "style.css"})
    if (auto st = stat_inside(folder, name); st && (!latest || earlier(*latest, st->st_mtim))) latest = st->st_mtim;
  std::uint64_t idle = 0;
  if (latest) {
    const timespec now = to_timespec(clock.now());
    // A modification time in the future leaves idle at 0, where the subtraction would wrap to a
    // huge unsigned value.
    if (!earlier(now, *latest)) {
      long long secs = static_cast<long long>(now.tv_sec - latest->tv_sec);
      // Counts whole seconds only: from 80.5 to 100.2 the seconds differ by 20, but 19.7 have
      // passed, so idle is 19 and the page is not ready yet.
      if (now.tv_nsec < latest->tv_nsec) --secs;
      idle = static_cast<std::uint64_t>(secs);
    }
  }
  const bool ready = html.size() > kReadySize && idle > 19 && !text::trim_unicode(html).empty();
  std::string preview;
  // A failed preview start only leaves the address empty; the rest of the answer is still given.
  if (html.size() >= kPreviewSize) preview = start_landing_preview(folder).value_or("");

  nlohmann::ordered_json j;
  j["html"] = html;
  j["files"] = files;
  j["idle_secs"] = idle;
  j["ready"] = ready;
  j["cwd"] = text::lossy_utf8(folder.native());
  j["preview_url"] = preview;
  return j;
}

}  // namespace vtr::workstation::ide
