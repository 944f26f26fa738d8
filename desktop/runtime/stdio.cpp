/*
 * Runs agents over three pipes and turns their output into page events. spawn() registers the
 * child and starts detached threads for stdout, for stderr and for the exit, which is polled. They
 * work beside the input's writer thread and share the registry under its lock. kill() ends the
 * process but leaves its entry to observe(), which moves the id from sessions to exited. Drained
 * links the stdout thread to the exit thread, so that the exit event normally follows the last
 * stdout line.
 */
#include "desktop/runtime/stdio.hpp"

#include <signal.h>
#include <cerrno>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/crypto/crypto.hpp"
#include "common/sync/guarded.hpp"
#include "common/sync/thread.hpp"
#include "common/text/text.hpp"
#include "desktop/runtime/environment.hpp"

namespace vtr::sessions {
namespace {

using namespace std::chrono_literals;
using Registry = sync::Guarded<ProcessRegistry>;

constexpr const char* kExitUnverifiedNotice =
    "[stderr] Process exit could not be verified; do not retry the task automatically.\n";

// Fired once by the stdout reader; the exit waiter waits for it a bounded time.
class Drained {
 public:
  // fired_ stays set, so a wait that begins after this returns at once.
  void fire() {
    std::lock_guard lock(mu_);
    fired_ = true;
    cv_.notify_all();
  }
  void wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return fired_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// Calls `line` for each line read from `fd` (line feed and a carriage return before it
// dropped, a last unterminated line included) until end of file or a read error.
void read_lines(int fd, const std::function<void(std::string_view)>& line) {
  char buf[8192];
  // Holds the unfinished line between reads: "ab\ncd" passes on ab and keeps cd, and a following
  // "e\n" completes cde.
  std::string partial;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      // Points into partial, so it is good only during the call; the erase comes after the loop
      // for that reason.
      std::string_view l(partial.data() + start, nl - start);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      line(l);
    }
    partial.erase(0, start);
  }
  if (!partial.empty()) {
    std::string_view l(partial);
    line(l);
  }
}

}  // namespace

nlohmann::ordered_json chunk_json(const std::string& id, const std::string& data) {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["data"] = data;
  return j;
}

nlohmann::ordered_json exit_json(const std::string& id, std::optional<int> code) {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["code"] = code ? nlohmann::ordered_json(*code) : nlohmann::ordered_json(nullptr);
  return j;
}

StdioHub::StdioHub(StopFault fault) : registry_(std::make_shared<Registry>()), fault_(std::move(fault)) {}

// Only a build with the test hooks reads the variable. A value of 1 makes the fault fire on each
// call; another value is a path, and the fault fires while it exists. An empty function means no
// fault.
StopFault stop_fault_from_env() {
#ifdef VELTRANE_TEST_HOOKS
  const char* v = std::getenv("VELTRANE_TEST_FAIL_STDIO_STOP");
  if (v && *v) {
    std::string flag = v;
    return [flag]() -> std::optional<std::string> {
      std::error_code ec;
      if (flag == "1" || std::filesystem::exists(flag, ec)) return std::string(sync::kPoisonedLockText);
      return std::nullopt;
    };
  }
#endif
  return {};
}

namespace {

// Looks at the child without waiting. A running child gives an empty Observed; an ended one has
// its input closed and its id moved to exited under one lock, so a concurrent kill() does not miss
// it between the two. The first call after the exit gets the status, and a later one for the same
// id gets an error.
vtr::Result<Observed> observe(Registry& registry, const std::string& id) {
  auto g = registry.lock_checked();
  if (!g) return vtr::err(std::string(kRegistryUnavailableText));
  ProcessRegistry& r = **g;
  auto it = r.sessions.find(id);
  if (it == r.sessions.end()) return vtr::err(std::string("process handle unavailable"));
  auto st = it->second.child->try_wait();
  if (!st) return vtr::err(std::string("process observation failed"));
  if (!*st) return Observed{};
  it->second.input->close();
  r.sessions.erase(it);
  // Lets kill() and knows() recognise a session that has ended; past kExitedKept the oldest ids
  // are forgotten.
  r.exited.push_back(id);
  while (r.exited.size() > kExitedKept) r.exited.pop_front();
  return Observed{**st};
}

}  // namespace

vtr::Result<Observed> StdioHub::observe_process_exit(const std::string& id) { return observe(*registry_, id); }

vtr::Result<std::string> StdioHub::spawn(EmitFn emit, const std::string& provider,
                                         const std::vector<std::string>& argv, const std::optional<std::string>& cwd,
                                         const std::optional<std::string>& shell_path,
                                         const std::vector<std::string>& scrub_vars) {
  if (argv.empty()) return vtr::err(std::string("empty argv"));
  const std::string id = crypto::uuid_v4();
  auto program = resolve_program(argv.front(), shell_path);
  // Unlike PtyHub, which tries the name as given, this refuses before any process is started.
  if (!program) return vtr::err(argv.front() + " is not on PATH");

  process::Command cmd(*program, std::vector<std::string>(argv.begin() + 1, argv.end()));
  if (cwd) cmd.cwd(*cwd);
  cmd.clear_env();
  for (const auto& [k, v] : session_environment(shell_path, scrub_vars)) cmd.set_env(k, v);
  cmd.set_stdin(process::Stdio::pipe).set_stdout(process::Stdio::pipe).set_stderr(process::Stdio::pipe);
  // The agent's own helpers share its group, so that a stop reaches them too.
  cmd.new_process_group();
  auto started = process::spawn(cmd);
  if (!started) return vtr::err("spawn " + argv.front() + ": " + started.error());
  auto child = std::make_shared<process::Child>(std::move(*started));
  process::Fd in = child->take_stdin(), out = child->take_stdout(), err = child->take_stderr();
  // Until the entry exists kill() cannot find the child, so a refusal has to end its group and
  // reap it.
  auto refuse = [&](std::string text) -> vtr::Result<std::string> {
    (void)child->signal_group(SIGKILL);
    (void)child->kill();
    (void)child->wait();
    return vtr::err(std::move(text));
  };
  if (!in) return refuse("missing stdin");
  if (!out) return refuse("missing stdout");
  if (!err) return refuse("missing stderr");
  {
    auto g = registry_->lock_checked();
    if (!g) return refuse(g.error());
    // Its thread ends only on close(), so it is started once no refusal can follow.
    auto input = SessionInput::start(std::move(in), "stdio-input");
    (**g).sessions.emplace(id, StdioSession{provider, child, std::move(input)});
  }

  auto drained = std::make_shared<Drained>();
  auto out_fd = std::make_shared<process::Fd>(std::move(out));
  auto err_fd = std::make_shared<process::Fd>(std::move(err));
  sync::spawn_thread("stdio-stdout", [emit, id, out_fd, drained] {
    // Output goes out line by line with a plain line feed put back: "a\r\n" is sent as "a\n".
    read_lines(out_fd->get(), [&](std::string_view line) {
      emit("stdio-output", chunk_json(id, text::lossy_utf8(line) + "\n"));
    });
    out_fd->reset();
    drained->fire();
  }).detach();
  sync::spawn_thread("stdio-stderr", [emit, id, err_fd] {
    read_lines(err_fd->get(), [&](std::string_view line) {
      std::string text = text::lossy_utf8(line);
      // Blank stderr lines are dropped, while blank stdout lines are passed on.
      if (text::trim_unicode(text).empty()) return;
      emit("stdio-output", chunk_json(id, "[stderr] " + text + "\n"));
    });
    err_fd->reset();
  }).detach();
  auto registry = registry_;
  // Holds the registry itself rather than the hub, so the thread can outlive the hub.
  sync::spawn_thread("stdio-exit", [emit, id, registry, drained] {
    for (;;) {
      auto seen = observe(*registry, id);
      // No exit event follows the notice, since the status is not known.
      if (!seen) {
        emit("stdio-output", chunk_json(id, kExitUnverifiedNotice));
        return;
      }
      if (seen->status) {
        // Lets the last stdout lines go out before the exit event. A helper that still holds the
        // pipe open can delay its end, hence the limit of one second. stderr is not waited for, so
        // its lines may come later.
        drained->wait_for(1s);
        emit("stdio-exit", exit_json(id, seen->status->code));
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
  }).detach();
  return id;
}

vtr::Status StdioHub::write(const std::string& id, std::string_view data) {
  std::shared_ptr<SessionInput> input;
  {
    auto g = registry_->lock_checked();
    if (!g) return vtr::err(g.error());
    auto it = (**g).sessions.find(id);
    if (it == (**g).sessions.end()) return vtr::err(std::string("session not found"));
    input = it->second.input;
  }
  return input->write(data);
}

vtr::Status StdioHub::kill(const std::string& id) {
  auto g = registry_->lock_checked();
  if (!g) return vtr::err(g.error());
  ProcessRegistry& r = **g;
  // An id that ended lately counts as stopped, so a second stop succeeds.
  for (const auto& gone : r.exited)
    if (gone == id) return {};
  auto it = r.sessions.find(id);
  if (it == r.sessions.end()) return vtr::err(std::string(kStopUnverifiedText));
  process::Child& child = *it->second.child;
  auto st = child.try_wait();
  if (!st) return vtr::err(std::string("process status unavailable"));
  if (!*st && !child.signal_group(SIGKILL)) return vtr::err(std::string("process termination failed; handle retained"));
  if (!child.wait()) return vtr::err(std::string("process exit unconfirmed; handle retained"));
  // The entry is left for observe(), which closes the input and records the exit.
  return {};
}

vtr::Status StdioHub::kill_all() {
  if (fault_)
    if (auto failure = fault_()) return vtr::err(*failure);
  std::vector<std::string> ids;
  {
    // kill() takes this lock itself, so the ids are copied and the lock let go first. A session
    // that ends in between still counts as stopped while exited holds its id.
    auto g = registry_->lock_checked();
    if (!g) return vtr::err(std::string(kRegistryUnavailableText));
    for (const auto& [id, s] : (**g).sessions) ids.push_back(id);
  }
  std::string failures;
  // One failure does not stop the rest; the texts are joined, as in "a: process status
  // unavailable; b: process status unavailable".
  for (const auto& id : ids) {
    if (auto s = kill(id); !s) {
      if (!failures.empty()) failures += "; ";
      failures += id + ": " + s.error();
    }
  }
  if (!failures.empty()) return vtr::err(failures);
  return {};
}

// True for a registered session and for one that ended lately; once its id has dropped out of
// exited the answer is false.
vtr::Result<bool> StdioHub::knows(const std::string& id) {
  auto g = registry_->lock_checked();
  if (!g) return vtr::err(std::string(kRegistryUnavailableText));
  if ((**g).sessions.count(id)) return true;
  for (const auto& gone : (**g).exited)
    if (gone == id) return true;
  return false;
}

}  // namespace vtr::sessions
