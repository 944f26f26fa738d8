#include "desktop/workstation/preview.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "common/sync/thread.hpp"
#include "common/text/text.hpp"
#include "desktop/workstation/files.hpp"

namespace vtr::workstation::ide {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::uint16_t> ports;
};

Registry& preview_registry() {
  static Registry* reg = new Registry;  // outlives the accept threads at exit
  return *reg;
}

std::string address(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

using Clock = std::chrono::steady_clock;

std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

// What the accept loop knows of a connection in service, to choose the one that makes room.
struct Conn {
  explicit Conn(int f) : fd(f) {}
  const int fd;
  // What the server waits for from the client now: POLLIN for its head, POLLOUT for it to take
  // more of the answer; 0 while the server is at work itself, and before a thread has begun.
  std::atomic<short> awaits{0};
  // Since when its head has been awaited.
  std::atomic<std::int64_t> head_began{0};
  // The answer: since when, how much of it the server has handed to the kernel, how much the
  // client had taken when its thread last looked, and when it last took any.
  std::atomic<std::int64_t> answer_began{0};
  std::atomic<std::uint64_t> handed{0};
  std::atomic<std::uint64_t> taken{0};
  std::atomic<std::int64_t> taken_at{0};
  // Set when the accept loop takes the connection's place; ends its waits.
  std::atomic<bool> dropped{false};
};

// How much of what was handed to the kernel the client has taken: what has left for its end,
// which only room in its receive window lets go. The send buffer on loopback holds megabytes, so
// the server's own sends say little of a slow client. Unsent rather than unacknowledged bytes,
// since a delayed acknowledgement would show a client that took nothing as one still taking.
// Where the socket cannot tell, what was handed.
std::uint64_t taken_of(int fd, std::uint64_t handed) {
  int unsent = 0;
  if (::ioctl(fd, SIOCOUTQNSD, &unsent) != 0 && ::ioctl(fd, SIOCOUTQ, &unsent) != 0) return handed;
  return handed - std::min<std::uint64_t>(handed, static_cast<std::uint64_t>(std::max(0, unsent)));
}

// Unsent bytes past which the socket stops taking more: a write wait then ends as soon as the
// client takes a little, and a stalled client holds little of the kernel's memory.
constexpr int kUnsentLowWater = 256 * 1024;

// How often a wait for the client looks at what it has taken, when nothing else wakes it.
constexpr auto kPaceTick = std::chrono::milliseconds(500);

vtr::Status os_failure() { return vtr::err(text::os_error_text(errno)); }

// What the least rate asks of a client over `span`.
double least_bytes(const PreviewTiming& timing, Clock::duration span) {
  return static_cast<double>(timing.least_rate) * std::chrono::duration<double>(span).count();
}

// One connection's waits, under the pace of PreviewTiming; each wait and what the client took
// is shown to the accept loop through `conn` when there is one.
class Link {
 public:
  Link(int fd, const PreviewTiming& timing, Conn* conn)
      : fd(fd), timing_(timing), conn_(conn), window_quota_(least_bytes(timing, timing.rate_window)) {}

  const int fd;

  // Waits until the socket is ready for `events` or the deadline passes; false then, with errno
  // set.
  bool wait(short events, Clock::time_point deadline) {
    while (true) {
      if (conn_ && conn_->dropped) return abandon(ECONNABORTED);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        errno = ETIMEDOUT;
        return false;
      }
      pollfd p{fd, events, 0};
      if (conn_) conn_->awaits = events;
      // Bounded so that a far deadline cannot overflow the argument; the loop waits on.
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
      const int e = errno;
      if (conn_) conn_->awaits = 0;
      if (conn_ && conn_->dropped) return abandon(ECONNABORTED);
      if (r > 0) return true;
      if (r < 0 && e != EINTR) {
        errno = e;
        return false;
      }
    }
  }

  void start_head() {
    if (conn_) conn_->head_began = ticks(Clock::now());
  }

  // The pace counts from the answer's start: finding the file is not the client's delay.
  void start_answer() {
    last_ = Clock::now();
    window_end_ = last_ + timing_.rate_window;
    window_taken_ = 0;
    handed_ = taken_ = 0;
    // Refused by a socket that is not TCP: its waits are then only as prompt as its buffer.
    const int low = kUnsentLowWater;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &low, sizeof low);
    if (conn_) {
      conn_->handed = 0;
      conn_->taken = 0;
      conn_->taken_at = ticks(last_);
      conn_->answer_began = ticks(last_);
    }
  }

  void handed(std::size_t n) {
    handed_ += n;
    if (conn_) conn_->handed = handed_;
  }

  // Waits until the socket takes more of the answer; false (errno set) when the client took
  // nothing for the stall limit, or less than the least rate over a window. What a window takes
  // beyond its share, up to half of it, counts for the next: the client's end tells what it
  // took in steps of tens of kilobytes, which must not drop a reader that keeps the pace.
  bool writable() {
    while (true) {
      const auto now = Clock::now();
      look(now);
      if (now >= window_end_) {
        const double taken = static_cast<double>(window_taken_);
        if (taken < window_quota_) return abandon(ETIMEDOUT);
        window_taken_ = static_cast<std::uint64_t>(std::min(taken - window_quota_, window_quota_ / 2));
        window_end_ = now + timing_.rate_window;
      }
      const auto stall_end = last_ + timing_.stall_limit;
      if (now >= stall_end) return abandon(ETIMEDOUT);
      if (wait(POLLOUT, std::min({stall_end, window_end_, now + kPaceTick}))) return true;
      if (errno != ETIMEDOUT || abandoned_) return false;
    }
  }

  // Whether the connection was given up mid-way (too slow, or its place taken): its close
  // resets it rather than leave the kernel holding an answer nobody reads.
  bool abandoned() const { return abandoned_ || (conn_ && conn_->dropped); }

 private:
  bool abandon(int e) {
    abandoned_ = true;
    errno = e;
    return false;
  }

  // Notes what the client has taken since the last look.
  void look(Clock::time_point now) {
    const std::uint64_t taken = taken_of(fd, handed_);
    if (taken <= taken_) return;
    window_taken_ += taken - taken_;
    taken_ = taken;
    last_ = now;
    if (conn_) {
      conn_->taken = taken_;
      conn_->taken_at = ticks(now);
    }
  }

  const PreviewTiming timing_;
  Conn* const conn_;
  const double window_quota_;
  Clock::time_point last_ = Clock::now();
  Clock::time_point window_end_ = Clock::time_point::max();
  std::uint64_t window_taken_ = 0;
  std::uint64_t handed_ = 0;
  std::uint64_t taken_ = 0;
  bool abandoned_ = false;
};

vtr::Status send_all(Link& link, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(link.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && link.writable()) continue;
      return os_failure();
    }
    link.handed(static_cast<std::size_t>(n));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The file's first `size` bytes from the kernel's cache to the socket, never through memory of
// ours; a file cut short meanwhile ends the answer early.
vtr::Status send_file(Link& link, int file, off_t size) {
  off_t offset = 0;
  while (offset < size) {
    ssize_t n = ::sendfile(link.fd, file, &offset, static_cast<std::size_t>(size - offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && link.writable()) continue;
      return os_failure();
    }
    if (n == 0) return vtr::err(std::string("the file was cut short while it was sent"));
    link.handed(static_cast<std::size_t>(n));
  }
  return {};
}

vtr::Status plain_answer(Link& link, std::string_view status, std::string_view body) {
  return send_all(link, "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body));
}

vtr::Status not_found(Link& link) { return plain_answer(link, "404 Not Found", "not found"); }

vtr::Status head_too_large(Link& link) {
  return plain_answer(link, "431 Request Header Fields Too Large", "request head is too large");
}
// Where the head ends (after its blank line) within the bytes read, or npos.
std::size_t head_end(std::string_view bytes) {
  for (std::size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
    if (at + 1 < bytes.size() && bytes[at + 1] == '\n') return at + 2;
    if (at + 2 < bytes.size() && bytes[at + 1] == '\r' && bytes[at + 2] == '\n') return at + 3;
  }
  return std::string_view::npos;
}

enum class Head { complete, too_large, failed };

// Reads until the blank line that ends the head, the end of the stream or the read limit,
// whichever comes first; what came by then is the request.
Head read_head(Link& link, std::string& out, Clock::time_point deadline) {
  char buf[4096];
  while (true) {
    if (!link.wait(POLLIN, deadline)) return out.empty() || link.abandoned() ? Head::failed : Head::complete;
    ssize_t n = ::recv(link.fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Head::failed;
    }
    if (n == 0) return Head::complete;
    const std::size_t scanned = out.size() > 2 ? out.size() - 2 : 0;
    out.append(buf, static_cast<std::size_t>(n));
    if (std::size_t end = head_end(std::string_view(out).substr(scanned)); end != std::string_view::npos) {
      if (scanned + end > kPreviewHeadLimit) return Head::too_large;
      out.resize(scanned + end);
      return Head::complete;
    }
    if (out.size() > kPreviewHeadLimit) return Head::too_large;
  }
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = s.find(sep, pos);
    out.push_back(s.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) return out;
    pos = at + 1;
  }
}

bool has_dot_component(std::string_view relative) {
  for (auto part : split(relative, '/'))
    if (part.starts_with('.')) return true;
  return false;
}

// The value of the request's Host header lines; none when there is none.
std::vector<std::string> host_values(std::string_view request) {
  std::vector<std::string> out;
  auto lines = split(request, '\n');
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!text::equals_ignore_ascii_case(text::trim_ascii(line.substr(0, colon)), "host")) continue;
    out.emplace_back(text::trim_ascii(line.substr(colon + 1)));
  }
  return out;
}

std::string target_of(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> words;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words.size() >= 2 ? std::string(words[1]) : "/";
}

// Answers one request; the socket is non-blocking.
vtr::Status serve(const fs::path& folder, Link& link, std::uint16_t port, const PreviewTiming& timing) {
  std::string raw;
  link.start_head();
  const Head head_read = read_head(link, raw, Clock::now() + timing.read_limit);
  if (head_read == Head::failed) return vtr::err(text::os_error_text(errno));
  link.start_answer();
  if (head_read == Head::too_large) return head_too_large(link);
  const std::string request = text::lossy_utf8(raw);

  // Only a page addressed to this server by its own name may read the folder: another host
  // name is a page of some other origin that found the port (DNS rebinding).
  const std::string own_host = "127.0.0.1:" + std::to_string(port);
  for (const auto& host : host_values(request))
    if (host != own_host) return not_found(link);

  std::string path = target_of(request);
  path = path.substr(0, path.find('?'));
  path.erase(0, path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
  if (path.empty()) path = "index.html";
  // Dot-names (the repository, an agent's secrets, the marker) are never served.
  if (path.find("..") != std::string::npos || has_dot_component(path)) return not_found(link);

  auto resolved = resolve_inside(folder, folder / path);
  if (!resolved || resolved->relative().empty() || has_dot_component(resolved->relative())) return not_found(link);

  // A folder, a FIFO, a device or a file that cannot be opened is a file without content.
  struct stat st{};
  const int file = open_regular(resolved->file, false, st);
  const off_t size = file >= 0 ? st.st_size : 0;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type_for(resolved->file) +
                           "\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
  vtr::Status sent = send_all(link, head);
  if (sent && file >= 0) sent = send_file(link, file, size);
  if (file >= 0) ::close(file);
  return sent;
}

// After an answer, what the client sent beyond the head is read and dropped for a while before
// the close: closing with it unread resets the connection, and the client may lose the answer.
// The accept loop does it for all of them at once, so that it holds no connection's place.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr std::size_t kDrainBytes = 1 << 20;
constexpr std::size_t kDrainsAtOnce = 256;

void reset_close(int fd) {
  linger hard{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

// Connections hold places from their accept to their end; a thread serves one at a time and
// then the next, since starting a thread costs more than a whole small answer.
struct Server {
  fs::path folder;
  int listener = -1;
  int wake = -1;  // an eventfd: connections were handed over for their drain
  std::uint16_t port = 0;
  PreviewLimits limits;

  std::mutex mu;
  std::condition_variable work;   // a connection waits for a thread
  std::condition_variable freed;  // a place was given up
  std::vector<std::shared_ptr<Conn>> places;
  std::deque<std::shared_ptr<Conn>> pending;  // accepted, no thread on it yet
  std::vector<int> handed;                    // answered, shut for writing, to be drained
  int threads = 0;
  int idle = 0;

  // Past the bound when no one waits for its client: the server is then busy with its own
  // work, which ends by itself.
  std::size_t most() const { return 2 * static_cast<std::size_t>(limits.connections); }
};

// Whether the client of a connection waiting for it to take more is really stalled: it has
// taken nothing since its thread last looked, and less than the least rate over the answer so
// far. A reader that keeps the pace is not, however long its last wait.
bool stalled(const Conn& c, const PreviewTiming& timing, Clock::time_point now) {
  const std::uint64_t taken = taken_of(c.fd, c.handed);
  if (taken > c.taken) return false;
  const Clock::time_point began{Clock::duration(c.answer_began)};
  return static_cast<double>(taken) < least_bytes(timing, now - began);
}

// Once every place is taken, a newcomer takes the place of a connection whose client is really
// stalled, the one that has taken nothing for longest first; failing that, of one whose head
// is no longer young, the oldest first. A young head stays, so that under churn a newcomer never
// pushes out one just as young as itself; so does a connection the server is at work on, has not
// begun, or whose client has just done its part (its thread not yet back). The shutdown wakes
// the loser's wait and fails its writes.
bool make_room(Server& s) {
  const auto now = Clock::now();
  const std::int64_t old_heads = ticks(now - s.limits.timing.young_head);
  struct Candidate {
    int rank;
    std::int64_t since;
    std::size_t at;
    short awaits;
    bool operator<(const Candidate& o) const { return std::tie(rank, since) < std::tie(o.rank, o.since); }
  };
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < s.places.size(); ++i) {
    const Conn& c = *s.places[i];
    const short awaits = c.awaits;
    if (awaits == POLLOUT && stalled(c, s.limits.timing, now))
      candidates.push_back({0, c.taken_at, i, awaits});
    else if (awaits == POLLIN && c.head_began <= old_heads)
      candidates.push_back({1, c.head_began, i, awaits});
  }
  std::sort(candidates.begin(), candidates.end());
  for (const auto& k : candidates) {
    Conn& c = *s.places[k.at];
    pollfd p{c.fd, k.awaits, 0};
    if (c.awaits != k.awaits || ::poll(&p, 1, 0) != 0) continue;
    c.dropped = true;
    ::shutdown(c.fd, SHUT_RDWR);
    s.places.erase(s.places.begin() + static_cast<std::ptrdiff_t>(k.at));
    return true;
  }
  return false;
}

void serve_conn(Server& s, const std::shared_ptr<Conn>& conn) {
  Link link(conn->fd, s.limits.timing, conn.get());
  (void)serve(s.folder, link, s.port, s.limits.timing);
  {
    // Out of the places first: make_room may shut the descriptor only while it is listed there.
    std::lock_guard lock(s.mu);
    std::erase(s.places, conn);
    s.freed.notify_all();
  }
  if (link.abandoned()) {
    reset_close(conn->fd);
    return;
  }
  ::shutdown(conn->fd, SHUT_WR);
  std::lock_guard lock(s.mu);
  s.handed.push_back(conn->fd);
  (void)::eventfd_write(s.wake, 1);
}

// A connection thread: serves what is pending, and ends after a while with nothing to do.
void serve_pending(const std::shared_ptr<Server>& s) {
  std::unique_lock lock(s->mu);
  while (true) {
    ++s->idle;
    const bool got = s->work.wait_for(lock, std::chrono::seconds(5), [&] { return !s->pending.empty(); });
    --s->idle;
    if (!got) break;
    auto conn = std::move(s->pending.front());
    s->pending.pop_front();
    lock.unlock();
    serve_conn(*s, conn);
    lock.lock();
  }
  --s->threads;
}

// Takes a newcomer in at once. Only when the server is swamped by its own work does it wait,
// briefly and again, for a place to be given up or for a client to keep one waiting.
void admit(const std::shared_ptr<Server>& s, int fd) {
  auto conn = std::make_shared<Conn>(fd);
  bool spawn = false;
  {
    std::unique_lock lock(s->mu);
    while (s->places.size() >= static_cast<std::size_t>(s->limits.connections) && !make_room(*s) &&
           s->places.size() >= s->most())
      s->freed.wait_for(lock, std::chrono::milliseconds(5));
    s->places.push_back(conn);
    s->pending.push_back(conn);
    if (s->idle >= static_cast<int>(s->pending.size()) || static_cast<std::size_t>(s->threads) >= s->most()) {
      s->work.notify_one();
    } else {
      spawn = true;
      ++s->threads;
    }
  }
  if (!spawn) return;
  if (auto thread = sync::try_spawn_thread("preview-conn", [s] { serve_pending(s); })) {
    thread->detach();
    return;
  }
  std::lock_guard lock(s->mu);
  --s->threads;
  // With no thread at all to serve it, the newcomer cannot wait for one.
  if (s->threads == 0 && std::erase(s->pending, conn) > 0) {
    std::erase(s->places, conn);
    ::close(fd);
  }
}

struct Draining {
  int fd;
  Clock::time_point until;
  std::size_t read = 0;
};

// Accepts every connection as it comes, never leaving one in the backlog, and drains the
// answered ones.
void accept_loop(const std::shared_ptr<Server>& s) {
  std::deque<Draining> drains;  // in the order handed over, so the first ends first
  std::vector<pollfd> fds;
  char buf[4096];
  while (true) {
    fds.assign({{s->listener, POLLIN, 0}, {s->wake, POLLIN, 0}});
    for (const auto& d : drains) fds.push_back({d.fd, POLLIN, 0});
    int timeout = -1;
    if (!drains.empty())
      timeout = static_cast<int>(std::max<long long>(
          0, std::chrono::ceil<std::chrono::milliseconds>(drains.front().until - Clock::now()).count()));
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const auto now = Clock::now();
    std::deque<Draining> kept;
    for (std::size_t i = 0; i < drains.size(); ++i) {
      Draining d = drains[i];
      bool done = now >= d.until;
      // A few reads a round, so one fast sender cannot keep the others and the listener waiting.
      for (int round = 0; !done && fds[i + 2].revents != 0 && round < 16; ++round) {
        ssize_t n = ::recv(d.fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        d.read += n > 0 ? static_cast<std::size_t>(n) : 0;
        done = n <= 0 || d.read > kDrainBytes;
      }
      if (done)
        ::close(d.fd);
      else
        kept.push_back(d);
    }
    drains.swap(kept);
    if (fds[1].revents & POLLIN) {
      eventfd_t count;
      (void)::eventfd_read(s->wake, &count);
    }
    {
      std::lock_guard lock(s->mu);
      for (int fd : s->handed) drains.push_back({fd, now + kDrainTime});
      s->handed.clear();
    }
    for (; drains.size() > kDrainsAtOnce; drains.pop_front()) ::close(drains.front().fd);

    if (fds[0].revents & POLLIN) {
      for (int i = 0; i < 64; ++i) {
        int fd = ::accept4(s->listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
          admit(s, fd);
          continue;
        }
        // Out of descriptors, say: wait a little rather than spin on the waiting connection.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        break;
      }
    }
  }
}

auto os_error_of(int e) { return vtr::err(text::os_error_text(e)); }

}  // namespace

std::string content_type_for(const fs::path& file) {
  const std::string ext = file.extension().native();
  if (ext.empty() || !text::is_valid_utf8(ext)) return "application/octet-stream";
  // Never destroyed: connection threads may still ask while the program ends.
  static const auto& kTypes = *new std::map<std::string, std::string>{
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".svg", "image/svg+xml"},             {".webp", "image/webp"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

vtr::Status handle_preview_conn(const fs::path& folder, int fd, std::uint16_t port, const PreviewTiming& timing) {
  if (int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return os_failure();
  Link link(fd, timing, nullptr);
  return serve(folder, link, port, timing);
}

vtr::Result<std::uint16_t> start_preview_server(const fs::path& folder, const PreviewLimits& limits) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) return os_error_of(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // The backlog is only a hand-over: the accept loop empties it as fast as clients come.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, SOMAXCONN) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(listener);
    return os_error_of(e);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(listener);
    return os_error_of(e);
  }
  auto server = std::make_shared<Server>();
  server->folder = folder;
  server->listener = listener;
  server->wake = wake;
  server->port = ntohs(addr.sin_port);
  server->limits = limits;
  server->limits.connections = std::max(1, limits.connections);
  sync::spawn_thread("landing-preview", [server] { accept_loop(server); }).detach();
  return server->port;
}

vtr::Result<std::string> start_landing_preview(const fs::path& folder) {
  const std::string key = text::lossy_utf8(folder.native());
  Registry& reg = preview_registry();
  {
    std::lock_guard lock(reg.mu);
    if (auto it = reg.ports.find(key); it != reg.ports.end()) return address(it->second);
  }
  auto port = start_preview_server(folder);
  if (!port) return vtr::err(port.error());
  {
    std::lock_guard lock(reg.mu);
    reg.ports[key] = *port;
  }
  return address(*port);
}

}  // namespace vtr::workstation::ide
