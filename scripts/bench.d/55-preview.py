"""The landing preview's throughput: one 100 MiB file fetched from the built desktop's preview
server and from nginx serving the same folder, rounds taking turns, medians in the same run and
their ratio (preview / nginx; 1.0 is as fast as nginx). Then the same file to a reader at a fixed
slow rate and, side by side, to fast readers one after another: whether the slow one kept its
connection, what it got against rate x time, and the fast ones' median throughput meanwhile.

Usage: 55-preview.py <build tree with veltrane-desktop and vtr-fake-role> <tests/drivers>
"""

import os
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, sys.argv[2])
from webview_driver import Driver  # noqa: E402

ROUNDS = 7
SIZE = 100 << 20
VENTURE = "ven_Bench01"
SLOW_RATE = 40 << 10
# Longer than the stall limit and one whole pace window of the server.
SLOW_SECONDS = 15.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch_seconds(url):
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{time_total} %{size_download}", url],
                         check=True, capture_output=True, text=True).stdout.split()
    if int(out[1]) != SIZE:
        raise SystemExit(f"preview: {url} gave {out[1]} bytes, not {SIZE}")
    return float(out[0])


def wait_for_port(port, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"preview: nothing listens on {port}")


def slow_reader(url, result):
    """Reads `url` at SLOW_RATE for SLOW_SECONDS; result gets the bytes, the time and whether
    the server closed or reset the connection before the end."""
    host, port = url.split("//")[1].split("/")[0].split(":")
    s = socket.create_connection((host, int(port)))
    s.sendall(f"GET /big.bin HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
    s.setblocking(False)
    began = time.monotonic()
    got, cut = 0, False
    while time.monotonic() - began < SLOW_SECONDS:
        allowed = int(SLOW_RATE * (time.monotonic() - began)) - got
        if allowed > 0:
            try:
                chunk = s.recv(min(allowed, 1 << 16))
                if not chunk:
                    cut = True
                    break
                got += len(chunk)
                continue
            except BlockingIOError:
                pass
            except OSError:
                cut = True
                break
        select.select([], [], [], 0.01)
    result.update(got=got, seconds=time.monotonic() - began, cut=cut)
    s.close()


def side_by_side(preview):
    slow = {}
    reader = threading.Thread(target=slow_reader, args=(preview, slow))
    reader.start()
    fast = []
    while reader.is_alive():
        fast.append(fetch_seconds(preview + "big.bin"))
    reader.join()
    mib = SIZE / (1 << 20)
    due = SLOW_RATE * slow["seconds"]
    state = f"cut after {slow['seconds']:.1f} s" if slow["cut"] else f"kept {slow['seconds']:.1f} s"
    print(f"preview_slow_beside_fast: slow reader at {SLOW_RATE >> 10} KiB/s {state}, got {slow['got'] >> 10} KiB "
          f"({100 * slow['got'] / due:.0f}% of rate x time); fast readers beside it {mib / statistics.median(fast):.0f} "
          f"MiB/s (median of {len(fast)})")
    if slow["cut"] or slow["got"] < 0.8 * due:
        raise SystemExit("preview: the slow reader did not keep its pace")


def main():
    build = sys.argv[1]
    scratch = tempfile.mkdtemp(prefix="vtr-bench-preview-")
    env = dict(os.environ, HOME=f"{scratch}/home", XDG_RUNTIME_DIR=f"{scratch}/run",
               XDG_CONFIG_HOME=f"{scratch}/config", XDG_DATA_HOME=f"{scratch}/share",
               VELTRANE_DATA_DIR=f"{scratch}/data", VELTRANE_DRIVER_SOCKET=f"{scratch}/driver.sock",
               VELTRANE_TEST_RUNTIME_BIN=f"{build}/bin/vtr-fake-role")
    for sub in ("home", "run", "config", "share"):
        os.makedirs(f"{scratch}/{sub}")
    env.pop("VELTRANE_LOG", None)
    desktop = subprocess.Popen([f"{build}/bin/veltrane-desktop"], env=env, stdout=subprocess.DEVNULL,
                               stderr=open(f"{scratch}/stderr", "wb"))
    nginx = None
    try:
        with Driver.connect(env["VELTRANE_DRIVER_SOCKET"], wait=30.0) as d:
            folder = d.invoke("main", "venture_workspace_path", {"ventureId": VENTURE})["value"]
            with open(f"{folder}/index.html", "w") as f:
                f.write("<!doctype html><title>bench</title><p>landing page</p>")
            with open(f"{folder}/big.bin", "wb") as f:
                f.write(os.urandom(SIZE))
            preview = d.invoke("main", "read_venture_landing", {"ventureId": VENTURE})["value"]["preview_url"]
        if not preview:
            raise SystemExit("preview: the desktop gave no preview address")

        port = free_port()
        prefix = f"{scratch}/nginx"
        os.makedirs(prefix)
        with open(f"{prefix}/nginx.conf", "w") as f:
            f.write(f"""daemon off; master_process off; worker_processes 1; pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off; sendfile on; tcp_nopush on;
  client_body_temp_path {prefix}/body; proxy_temp_path {prefix}/proxy; fastcgi_temp_path {prefix}/fcgi;
  uwsgi_temp_path {prefix}/uwsgi; scgi_temp_path {prefix}/scgi;
  server {{ listen 127.0.0.1:{port}; root {folder}; }}
}}
""")
        nginx = subprocess.Popen(["nginx", "-p", prefix, "-c", f"{prefix}/nginx.conf"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(port)
        ours, theirs = [], []
        for _ in range(ROUNDS):
            ours.append(fetch_seconds(preview + "big.bin"))
            theirs.append(fetch_seconds(f"http://127.0.0.1:{port}/big.bin"))
        a, b = statistics.median(ours), statistics.median(theirs)
        mib = SIZE / (1 << 20)
        print(f"preview_100mib_throughput: preview {mib / a:.0f} MiB/s, nginx {mib / b:.0f} MiB/s, "
              f"ratio {b / a:.2f} (medians of {ROUNDS})")
        side_by_side(preview)
    finally:
        if nginx:
            nginx.terminate()
            nginx.wait()
        desktop.terminate()
        try:
            desktop.wait(timeout=20)
        except subprocess.TimeoutExpired:
            desktop.kill()
            desktop.wait()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
