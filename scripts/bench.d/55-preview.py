"""The landing preview's throughput: one 100 MiB file fetched from the built desktop's preview
server and from nginx serving the same folder, rounds taking turns, medians in the same run and
their ratio (preview / nginx; 1.0 is as fast as nginx).

Usage: 55-preview.py <build tree with veltrane-desktop and vtr-fake-role> <tests/drivers>
"""

import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, sys.argv[2])
from webview_driver import Driver  # noqa: E402

ROUNDS = 7
SIZE = 100 << 20
VENTURE = "ven_Bench01"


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
