/*
 * Runs one agent program from command line to result on the calling thread. run_live checks the
 * request and starts the child; LiveRun then alternates between watch, which applies the time
 * limit and kill switch, and a bounded poll on the output. Bytes gather in buffer_, take_lines
 * cuts them at newlines, and handle_line turns them into events. Once the output is closed and the
 * child has exited, finish picks the outcome. A failure while reading ends the process group and
 * returns an error without the events so far.
 */
#include "runtime/coding_agents/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/json/json.hpp"
#include "common/process/process.hpp"
#include "common/text/text.hpp"
#include "runtime/coding_agents/environment.hpp"

namespace vtr::coding_agents {
namespace {

using SteadyClock = std::chrono::steady_clock;
namespace proc = vtr::process;

vtr::Status append_line(const std::filesystem::path& path, const std::string& line) {
  auto fd = proc::open_cloexec(path.string(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!fd) return vtr::err("cannot open the transcript " + path.string() + ": " + fd.error());
  return proc::write_all(fd->get(), line + "\n");
}

// git's view of what changed in the working folder; any failure leaves nothing.
std::vector<std::string> git_changed_files(const std::filesystem::path& workdir) {
  proc::Command git("git", {"status", "--porcelain"});
  git.cwd(workdir.string()).set_stdin(proc::Stdio::null).set_stderr(proc::Stdio::null);
  auto out = proc::run_capture(git, std::chrono::seconds(60));
  std::vector<std::string> files;
  // A missing git, a timeout, a non-zero exit or invalid UTF-8 discards everything, so finish sees
  // no changes rather than a partial list.
  if (!out || out->timed_out || !out->status.success() || !vtr::text::is_valid_utf8(out->out)) return files;
  std::string_view text = out->out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // A porcelain line is two status characters, a blank and a path: " M src/a.cpp" gives
    // "src/a.cpp" from offset 3.
    if (line.size() <= 3) continue;
    std::string_view name = vtr::text::trim_unicode(line.substr(3));
    if (!name.empty()) files.emplace_back(name);
  }
  return files;
}

// The run state the reader alone touches, and the child it reads.
class LiveRun {
 public:
  // Adapter, request and options are held by reference and must outlive the run. child_ is
  // declared before stdout_, so it is already moved in when take_stdout is called on it; swapping
  // the two members would break that.
  LiveRun(const CodingAdapter& adapter, const CodingRequest& req, const RunOptions& opts, proc::Child child,
          std::vector<std::string> argv, bool write_flag_used)
      : adapter_(adapter), req_(req), opts_(opts), child_(std::move(child)), stdout_(child_.take_stdout()) {
    result_.argv = std::move(argv);
    result_.write_flag_used = write_flag_used;
  }

  vtr::Result<CodingResult> go() {
    auto status = pump();
    if (!status) {
      // The run is over for the caller; the agent must not outlive it unwatched.
      proc::terminate_group(child_, proc::TerminateOptions{opts_.grace, std::chrono::milliseconds(20)});
      return vtr::err(status.error());
    }
    return finish();
  }

 private:
  SteadyClock::time_point now() const { return SteadyClock::now(); }

  bool child_exited() {
    auto e = child_.has_exited();
    return e && *e;
  }

  // The watchers' work at this moment: the time limit, its grace period and the kill switch.
  void watch() {
    auto t = now();
    // timed_out_ makes the deadline fire once. SIGTERM goes first, and kill_at_ leaves the group
    // the grace period before SIGKILL.
    if (!timed_out_ && t >= deadline_) {
      timed_out_ = true;
      (void)child_.signal_group(SIGTERM);
      kill_at_ = t + opts_.grace;
    }
    if (kill_at_ && t >= *kill_at_) {
      kill_at_.reset();
      // Also when the child is gone but its group still holds the output open: else the run
      // would wait on it with no deadline left.
      if (!child_exited() || !eof_) (void)child_.signal_group(SIGKILL);
    }
    // The switch is asked at most once per kill_poll, and no more once it has fired or the child
    // has exited, so a finished run is not blamed on it.
    if (opts_.kill_switch && !killed_ && next_kill_check_ && t >= *next_kill_check_) {
      if (child_exited()) {
        next_kill_check_.reset();
      } else if (opts_.kill_switch()) {
        killed_ = true;
        next_kill_check_.reset();
        (void)child_.signal_group(SIGTERM);
      } else {
        next_kill_check_ = t + opts_.kill_poll;
      }
    }
  }

  std::chrono::milliseconds until_next_wake() const {
    auto t = now();
    auto next = t + std::chrono::hours(24);
    if (!timed_out_) next = std::min(next, deadline_);
    if (kill_at_) next = std::min(next, *kill_at_);
    if (next_kill_check_) next = std::min(next, *next_kill_check_);
    // The cast cuts fractions, so 1 ms is added: 250.6 ms becomes 251, and the loop does not spin
    // just before a deadline. A moment already past clamps to 0, and the cap brings watch back
    // after at most a second of waiting.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - t) + std::chrono::milliseconds(1);
    return std::clamp(wait, std::chrono::milliseconds(0), std::chrono::milliseconds(1000));
  }

  vtr::Status handle_line(std::string_view bytes) {
    std::string line = vtr::text::lossy_utf8(bytes);
    // Written before parsing, so the transcript also holds a line that is ignored or that ends the
    // run with an error.
    if (opts_.transcript_path)
      if (auto w = append_line(*opts_.transcript_path, line); !w) return w;
    std::optional<AgentEvent> event;
    auto parsed = vtr::json::parse_ordered(line);
    // Output that is not a JSON object, such as a plain warning or a bare number, is kept as a
    // message instead of failing the run.
    if (!parsed || !parsed->is_object()) {
      AgentEvent e = make_event(AgentEventKind::message, line);
      e.raw = Json::object();
      e.raw["line"] = line;
      event = std::move(e);
    } else {
      auto got = adapter_.parse_event(*parsed);
      if (!got) return vtr::err(got.error());
      if (!*got) return {};
      event = std::move(**got);
      // The last non-empty id wins. Paths are appended as reported, so a file reported twice is
      // listed twice.
      if (event->session_id && !event->session_id->empty()) result_.session_id = event->session_id;
      if (event->kind == AgentEventKind::file_changed && event->path && !event->path->empty())
        result_.changed_files.push_back(*event->path);
    }
    result_.events.push_back(*event);
    if (opts_.on_event)
      if (auto s = opts_.on_event(result_.events.back()); !s) return s;
    return {};
  }

  vtr::Status take_lines(bool at_end) {
    std::size_t start = 0;
    while (true) {
      std::size_t nl = buffer_.find('\n', start);
      if (nl == std::string::npos) break;
      // A line of exactly kMaxLineBytes is still accepted. Lines before an overlong one have
      // already been handled.
      if (nl - start > kMaxLineBytes) return too_long();
      if (auto s = handle_line(std::string_view(buffer_).substr(start, nl - start)); !s) return s;
      start = nl + 1;
    }
    // The views given to handle_line point into buffer_, so handled bytes are removed only after
    // the loop. The rest has no newline yet, and the check below keeps it from growing without
    // bound.
    buffer_.erase(0, start);
    if (buffer_.size() > kMaxLineBytes) return too_long();
    // A last line without a newline is known to be complete only when the output has ended.
    if (at_end && !buffer_.empty()) {
      std::string last = std::move(buffer_);
      buffer_.clear();
      return handle_line(last);
    }
    return {};
  }

  static vtr::Status too_long() {
    return vtr::err("agent output line longer than " + std::to_string(kMaxLineBytes) + " bytes");
  }

  vtr::Status pump() {
    // A negative limit counts as zero, so the first watch call already sends SIGTERM.
    deadline_ = now() + std::chrono::seconds(std::max<std::int64_t>(req_.timeout_s, 0));
    if (opts_.kill_switch) next_kill_check_ = now();
    char chunk[65536];
    while (!eof_) {
      watch();
      pollfd p{stdout_.get(), POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(until_next_wake().count()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return vtr::err("cannot read the agent's output: " + vtr::text::os_error_text(errno));
      }
      if (n == 0) continue;
      ssize_t got = ::read(stdout_.get(), chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return vtr::err("cannot read the agent's output: " + vtr::text::os_error_text(errno));
      }
      if (got == 0) {
        eof_ = true;
        if (auto s = take_lines(true); !s) return s;
        break;
      }
      buffer_.append(chunk, static_cast<std::size_t>(got));
      if (auto s = take_lines(false); !s) return s;
    }
    // The output is closed; the child may still run until its limits.
    while (true) {
      watch();
      auto t = now();
      auto st = child_.wait_for(t + until_next_wake(), std::chrono::milliseconds(10));
      if (!st) return vtr::err("cannot wait for the agent: " + st.error());
      if (*st) {
        status_ = **st;
        return {};
      }
    }
  }

  vtr::Result<CodingResult> finish() {
    if (req_.allow_write && result_.changed_files.empty()) result_.changed_files = git_changed_files(req_.workdir);
    // The order decides which cause is named. The limit and the switch come before the exit
    // status, since a death by the runner's own signal would otherwise read as a plain exit
    // failure. A writing run without changes fails even on exit 0; with changes, exit code 2 gives
    // "exit_2".
    if (timed_out_) {
      result_.error = "timed_out";
    } else if (killed_) {
      result_.error = "kill_switch";
    } else if (req_.allow_write && result_.changed_files.empty()) {
      result_.error = "coding_agent_no_op";
    } else if (status_.success()) {
      result_.ok = true;
    } else {
      result_.error = "exit_" + std::to_string(status_.code_or_negative_signal());
    }
    return std::move(result_);
  }

  const CodingAdapter& adapter_;
  const CodingRequest& req_;
  const RunOptions& opts_;
  proc::Child child_;
  proc::Fd stdout_;
  CodingResult result_;
  std::string buffer_;
  bool eof_ = false;
  bool timed_out_ = false;
  bool killed_ = false;
  SteadyClock::time_point deadline_;
  std::optional<SteadyClock::time_point> kill_at_;
  std::optional<SteadyClock::time_point> next_kill_check_;
  proc::ExitStatus status_;
};

}  // namespace

vtr::Result<CodingResult> run_live(const CodingAdapter& adapter, const CodingRequest& req, const RunOptions& options) {
  std::vector<std::string> argv = adapter.build_argv(req);
  bool write_flag_used = adapter.write_flag_used(argv);
  // Refused before anything is created or started, and as a result instead of an error, so the
  // caller still gets the command line that lacked the flag.
  if (req.allow_write && !write_flag_used) {
    CodingResult r = failed_result("missing_write_flag", argv);
    return r;
  }
  if (argv.empty()) return vtr::err("the adapter built an empty command line");
  // The prompt is the agent's last bare argument: one that begins with "-" would be taken as an
  // option (a write grant on a read-only run, for one).
  if (!req.prompt.empty() && req.prompt.front() == '-')
    return vtr::err("refusing to start " + argv.front() + ": the prompt begins with \"-\" and would be read as an option");

  EnvMap env = child_env();
  std::error_code ec;
  std::filesystem::create_directories(req.workdir, ec);
  if (ec) return vtr::err("cannot create the working folder " + req.workdir.string() + ": " + ec.message());
  if (options.transcript_path && options.transcript_path->has_parent_path()) {
    std::filesystem::create_directories(options.transcript_path->parent_path(), ec);
    if (ec) return vtr::err("cannot create the transcript folder: " + ec.message());
  }

  std::string program = argv.front();
  if (program.find('/') == std::string::npos) {
    // The lookup uses the PATH the agent will get, which may differ from this process's; a name
    // containing "/" is used as given.
    auto path = env.find("PATH");
    auto found = proc::find_executable(program, path == env.end() ? std::string_view() : std::string_view(path->second));
    if (!found) return vtr::err("cannot start " + program + ": not found on the PATH of the agent's environment");
    program = *found;
  }
  proc::Command cmd(program, std::vector<std::string>(argv.begin() + 1, argv.end()));
  // Starting from an empty environment leaves the child only what child_env returned; inherited
  // variables would bring the withheld credentials back.
  cmd.clear_env();
  for (const auto& [k, v] : env) cmd.set_env(k, v);
  // The new session gives the agent a process group of its own, so signal_group can reach its
  // helpers without hitting this process. With a null stdin, an agent that asks a question reads
  // end of input instead of waiting.
  cmd.cwd(req.workdir.string())
      .set_stdin(proc::Stdio::null)
      .set_stdout(proc::Stdio::pipe)
      .set_stderr(proc::Stdio::null)
      .new_session();
  auto child = proc::spawn(cmd);
  if (!child) return vtr::err("cannot start " + argv.front() + ": " + child.error());
  return LiveRun(adapter, req, options, std::move(*child), std::move(argv), write_flag_used).go();
}

}  // namespace vtr::coding_agents
