/*
 * Runs agents on pseudo-terminals and relays their output to the pages. spawn() starts the child,
 * registers it under a fresh id and leaves a detached thread to read until the output ends.
 * write(), resize() and kill() find the session by id in the shared map under its lock. An entry
 * stays after its output ends, until kill() or kill_all() removes it.
 */
#include "desktop/runtime/pty.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "common/crypto/crypto.hpp"
#include "common/sync/thread.hpp"
#include "common/text/text.hpp"
#include "desktop/runtime/environment.hpp"

namespace vtr::sessions {

nlohmann::ordered_json to_json(const std::vector<SessionInfo>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : list) {
    nlohmann::ordered_json j;
    j["id"] = s.id;
    j["provider"] = s.provider;
    out.push_back(std::move(j));
  }
  return out;
}

PtyHub::PtyHub() : sessions_(std::make_shared<sync::Guarded<std::map<std::string, PtySession>>>()) {}

vtr::Result<std::string> PtyHub::spawn(EmitFn emit, const std::string& provider,
                                       const std::vector<std::string>& argv, const std::optional<std::string>& cwd,
                                       const std::optional<std::string>& shell_path,
                                       const std::vector<std::string>& scrub_vars) {
  if (argv.empty()) return vtr::err(std::string("empty argv"));
  const std::string id = crypto::uuid_v4();
  auto opened = pty::Pty::open(kStartSize);
  if (!opened) return vtr::err(opened.error());
  auto master = std::make_shared<pty::Pty>(std::move(*opened));

  // An unresolved name is passed on as given, which leaves the outcome to the start itself.
  std::string program = resolve_program(argv.front(), shell_path).value_or(argv.front());
  process::Command cmd(program, std::vector<std::string>(argv.begin() + 1, argv.end()));
  if (cwd) cmd.cwd(*cwd);
  cmd.clear_env();
  for (const auto& [k, v] : session_environment(shell_path, scrub_vars)) cmd.set_env(k, v);
  auto started = master->spawn(std::move(cmd));
  if (!started) return vtr::err(started.error());
  auto child = std::make_shared<process::Child>(std::move(*started));
  // The child already runs but has no entry yet, so no kill() could reach it: a failure from here
  // on must stop and reap it.
  auto refuse = [&](std::string text) -> vtr::Result<std::string> {
    (void)child->signal_group(SIGKILL);
    (void)child->kill();
    (void)child->wait();
    return vtr::err(std::move(text));
  };
  auto reader = master->reader();
  if (!reader) return refuse(reader.error());
  auto writer = master->writer();
  if (!writer) return refuse(writer.error());
  // A duplicate, so that the input side owns a descriptor it can close by itself.
  auto writer_fd = process::Fd(::dup(writer->fd()));
  if (!writer_fd) return refuse(process::os_error_text(errno));
  {
    auto g = sessions_->lock_checked();
    if (!g) return refuse(g.error());
    // Started only once the lock is held, so a refusal above leaves no writer thread waiting for a
    // close().
    auto input = SessionInput::start(std::move(writer_fd), "pty-input");
    (**g).emplace(id, PtySession{provider, std::move(input), master, child});
  }
  auto read_side = std::make_shared<pty::Reader>(std::move(*reader));
  sync::spawn_thread("pty-reader", [emit, id, read_side] {
    char buf[4096];
    const int fd = read_side->fd();
    for (;;) {
      // The writer's descriptor shares this one's non-blocking mode.
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, -1);
        continue;
      }
      // End of file and a read error both count as the end of the output.
      if (n <= 0) break;
      emit("pty-output", chunk_json(id, text::lossy_utf8(std::string_view(buf, static_cast<std::size_t>(n)))));
    }
    // The reader sees the output end, not the child's status, so the code is null.
    emit("pty-exit", exit_json(id, std::nullopt));
  }).detach();
  return id;
}

vtr::Status PtyHub::write(const std::string& id, std::string_view data) {
  std::shared_ptr<SessionInput> input;
  {
    auto g = sessions_->lock_checked();
    if (!g) return vtr::err(g.error());
    auto it = (**g).find(id);
    if (it == (**g).end()) return vtr::err(std::string("session not found"));
    input = it->second.input;
  }
  // Outside the registry lock, so a write holds up no other session. If a kill() comes in between,
  // the shared pointer keeps the input alive and the closed input refuses the data.
  return input->write(data);
}

vtr::Status PtyHub::resize(const std::string& id, std::uint16_t rows, std::uint16_t cols) {
  auto g = sessions_->lock_checked();
  if (!g) return vtr::err(g.error());
  auto it = (**g).find(id);
  if (it == (**g).end()) return vtr::err(std::string("session not found"));
  return it->second.master->resize(pty::Size{rows, cols, 0, 0});
}

vtr::Status PtyHub::kill(const std::string& id) {
  auto g = sessions_->lock_checked();
  if (!g) return vtr::err(g.error());
  auto it = (**g).find(id);
  if (it == (**g).end()) return vtr::err(std::string(kStopUnverifiedText));
  process::Child& child = *it->second.child;
  auto st = child.try_wait();
  if (!st) return vtr::err(std::string("process status unavailable"));
  // A child that has already exited is not signalled. On failure the entry stays, so the kill can
  // be tried again.
  if (!*st && !pty::kill_child(child)) return vtr::err(std::string("process termination failed; handle retained"));
  if (!child.wait()) return vtr::err(std::string("process exit unconfirmed; handle retained"));
  // Ends the input's writer thread, which would otherwise outlive the entry.
  it->second.input->close();
  (**g).erase(it);
  return {};
}

std::vector<SessionInfo> PtyHub::list() {
  std::vector<SessionInfo> out;
  auto g = sessions_->lock_checked();
  // An unavailable registry reads as an empty list.
  if (!g) return out;
  for (const auto& [id, s] : **g) out.push_back({id, s.provider});
  return out;
}

void PtyHub::kill_all() {
  std::map<std::string, PtySession> taken;
  {
    auto g = sessions_->lock_checked();
    if (!g) return;
    // Taking the whole map frees the lock before the waits; the other calls no longer find a
    // session while it is being stopped.
    taken.swap(**g);
  }
  for (auto& [id, s] : taken) {
    (void)pty::kill_child(*s.child);
    (void)s.child->wait();
    s.input->close();
  }
}

}  // namespace vtr::sessions
