"""A scripted stand-in for an outside command-line tool.

Each fake executable written by the C++ kit imports this module and calls main() with its
state file and log file. One call:

1. appends one JSON line to the log: argv, cwd, pid, ppid, pgid, sid, whether stdin is a
   terminal, the wall time in nanoseconds (to order calls of different fakes), the recorded environment variables and (when asked) what stdin held;
2. picks its answer from the state file (JSON object):
     "match":     [{"args": [...], <answer>}, ...]  first entry whose args equal the call's
                  leading arguments
     "responses": [<answer>, ...]                    by call number, the last one repeating
     <answer> keys at the top level                  defaults for every call
   answer keys: exit_code, exit_signal, stdout, stderr, delay (seconds before answering),
   linger (seconds after writing, before exiting), ignore_sigterm, term_exit_code (exit with
   this code on SIGTERM), write_files {path: text} (missing folders made),
   grandchild {pid_file, sleep, ignore_sigterm, detach_stdio, new_session},
   paced: stdout pieces written in order after "stdout", each flushed: {"text": ...},
          {"bytes_b64": ...} (raw bytes), {"fill": char, "count": n}, {"wait_file": path}
          (waits until the file exists), {"sleep": seconds};
   state-wide keys: record_env (list of names, or "*" for all), read_stdin;
3. answers and exits.
"""

import base64
import fcntl
import json
import os
import signal
import sys
import time

_ANSWER_KEYS = (
    "exit_code", "exit_signal", "stdout", "stderr", "delay", "linger", "ignore_sigterm",
    "term_exit_code", "write_files", "grandchild", "paced",
)


def _load_state(path):
    try:
        with open(path, "r", encoding="utf-8") as f:
            state = json.load(f)
    except FileNotFoundError:
        return {}
    return state if isinstance(state, dict) else {}


def _append_log(log_path, record, prepare):
    """Appends the record and returns prepare(calls logged before it), which runs first so that
    a test that sees the line also sees what prepare set up (a signal ignored, say)."""
    line = (json.dumps(record, ensure_ascii=False) + "\n").encode("utf-8")
    fd = os.open(log_path, os.O_RDWR | os.O_CREAT | os.O_APPEND, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        with open(log_path, "rb") as f:
            before = f.read().count(b"\n")
        result = prepare(before)
        os.write(fd, line)
        return result
    finally:
        os.close(fd)


def _pick_answer(state, args, call_index):
    answer = {k: state[k] for k in _ANSWER_KEYS if k in state}
    chosen = None
    for entry in state.get("match", []):
        want = entry.get("args", [])
        if args[: len(want)] == want:
            chosen = entry
            break
    if chosen is None and state.get("responses"):
        responses = state["responses"]
        chosen = responses[min(call_index, len(responses) - 1)]
    if chosen:
        answer.update({k: v for k, v in chosen.items() if k in _ANSWER_KEYS})
    return answer


def _write_pid_file(path, pid):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("%d\n" % pid)
    os.rename(tmp, path)


def _start_grandchild(wanted):
    pid = os.fork()
    if pid != 0:
        return
    try:
        if wanted.get("new_session"):
            os.setsid()
        if wanted.get("ignore_sigterm"):
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        else:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
        if wanted.get("detach_stdio"):
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
        if wanted.get("pid_file"):
            _write_pid_file(wanted["pid_file"], os.getpid())
        time.sleep(float(wanted.get("sleep", 60)))
    finally:
        os._exit(0)


def _write(stream, text):
    if text:
        stream.write(text.encode("utf-8"))
        stream.flush()


def _write_paced(stream, pieces):
    for piece in pieces:
        if "wait_file" in piece:
            while not os.path.exists(piece["wait_file"]):
                time.sleep(0.01)
        elif "sleep" in piece:
            time.sleep(float(piece["sleep"]))
        else:
            if "text" in piece:
                data = piece["text"].encode("utf-8")
            elif "bytes_b64" in piece:
                data = base64.b64decode(piece["bytes_b64"])
            else:
                data = piece["fill"].encode("utf-8") * int(piece["count"])
            stream.write(data)
            stream.flush()


def main(state_path, log_path):
    state = _load_state(state_path)
    args = sys.argv[1:]

    record = {
        "argv": sys.argv,
        "cwd": os.getcwd(),
        "pid": os.getpid(),
        "ppid": os.getppid(),
        "pgid": os.getpgid(0),
        "sid": os.getsid(0),
        "stdin_tty": os.isatty(0),
        "time_ns": time.time_ns(),
    }
    wanted = state.get("record_env", [])
    if wanted == "*":
        record["env"] = dict(os.environ)
    else:
        record["env"] = {name: os.environ.get(name) for name in wanted}
    if state.get("read_stdin"):
        record["stdin"] = sys.stdin.buffer.read().decode("utf-8", "replace")

    def prepare(call_index):
        answer = _pick_answer(state, args, call_index)
        if answer.get("ignore_sigterm"):
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        elif "term_exit_code" in answer:
            code = int(answer["term_exit_code"])
            signal.signal(signal.SIGTERM, lambda *_: os._exit(code))
        return answer

    answer = _append_log(log_path, record, prepare)
    if answer.get("grandchild"):
        _start_grandchild(answer["grandchild"])
    if answer.get("delay"):
        time.sleep(float(answer["delay"]))
    for path, text in (answer.get("write_files") or {}).items():
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    _write(sys.stdout.buffer, answer.get("stdout", ""))
    try:
        _write_paced(sys.stdout.buffer, answer.get("paced") or [])
    except BrokenPipeError:
        pass
    _write(sys.stderr.buffer, answer.get("stderr", ""))
    if answer.get("linger"):
        time.sleep(float(answer["linger"]))
    if answer.get("exit_signal"):
        sig = int(answer["exit_signal"])
        signal.signal(sig, signal.SIG_DFL)
        os.kill(os.getpid(), sig)
        time.sleep(5)
    sys.exit(int(answer.get("exit_code", 0)))
