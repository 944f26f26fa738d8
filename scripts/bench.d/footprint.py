"""Runs the two programs of 50-footprint.sh in turns and prints their figures and ratios."""
import os, shutil, signal, statistics, subprocess, sys, tempfile, time

clock, desktop, mini, page = sys.argv[1:5]
ROUNDS, SETTLE = 3, 8.0


def tree(root):
    parent = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as f:
                    stat = f.read()
                parent[int(name)] = int(stat[stat.rindex(")") + 2:].split()[1])
            except (OSError, ValueError):
                pass
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(c for c, pp in parent.items() if pp == p)
    return out


def pss_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def measure(argv, env):
    started = time.monotonic()
    runner = subprocess.Popen([clock, "30"] + argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True)
    line = runner.stdout.readline()
    if not line.startswith("map_ms="):
        runner.wait()
        sys.exit(f"footprint: {argv[0]} mapped no window")
    fields = dict(kv.split("=") for kv in line.split())
    pid = int(fields["pid"])
    # Idle: SETTLE seconds after the window appeared, however long the start took.
    time.sleep(max(0.0, started + float(fields["map_ms"]) / 1000 + SETTLE - time.monotonic()))
    if os.environ.get("FOOTPRINT_DETAIL"):
        for p in tree(pid):
            print(f"  {argv[0].rsplit('/', 1)[-1]}: {p} {open(f'/proc/{p}/comm').read().strip()} {pss_kb(p) // 1024} MB")
    procs = tree(pid)
    total = sum(pss_kb(p) for p in procs)
    names = sorted(open(f"/proc/{p}/comm").read().strip() for p in procs if os.path.exists(f"/proc/{p}/comm"))
    os.kill(pid, signal.SIGTERM)
    try:
        runner.wait(timeout=30)
    except subprocess.TimeoutExpired:
        for p in tree(pid):
            os.kill(p, signal.SIGKILL)
        runner.wait()
    # The next round starts on a machine without this one's processes.
    deadline = time.monotonic() + 30
    while any(os.path.exists(f"/proc/{p}") for p in procs) and time.monotonic() < deadline:
        time.sleep(0.05)
    return float(fields["map_ms"]), total / 1024.0, names


def scratch_env(home):
    env = dict(os.environ)
    for d in ("home", "run", "config", "share", "cache"):
        os.makedirs(os.path.join(home, d), exist_ok=True)
    env.update(HOME=f"{home}/home", XDG_RUNTIME_DIR=f"{home}/run", XDG_CONFIG_HOME=f"{home}/config",
               XDG_DATA_HOME=f"{home}/share", XDG_CACHE_HOME=f"{home}/cache")
    os.chmod(f"{home}/run", 0o700)
    return env


results = {"desktop": [], "minibrowser": []}
work = tempfile.mkdtemp(prefix="vtr-footprint-")
try:
    for r in range(ROUNDS):
        for name, argv in (("desktop", [desktop]), ("minibrowser", [mini, "file://" + page])):
            home = os.path.join(work, f"{name}-{r}")
            results[name].append(measure(argv, scratch_env(home)))
finally:
    shutil.rmtree(work, ignore_errors=True)

med = {n: (statistics.median(x[0] for x in v), statistics.median(x[1] for x in v)) for n, v in results.items()}
for n, v in results.items():
    names = v[-1][2]
    print(f"{n}: start to map {med[n][0]:.0f} ms, PSS {med[n][1]:.0f} MB in {len(names)} processes "
          f"({', '.join(sorted(set(names)))})")
pss_ratio = med["desktop"][1] / med["minibrowser"][1]
start_ratio = med["desktop"][0] / med["minibrowser"][0]
print(f"PSS ratio {pss_ratio:.2f} (target <= 1.2): {'ok' if pss_ratio <= 1.2 else 'MISSED'}")
print(f"start ratio {start_ratio:.2f} (target <= 1.0): {'ok' if start_ratio <= 1.0 else 'MISSED'}")
