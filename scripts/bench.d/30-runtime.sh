#!/usr/bin/env bash
# veltrane-runtime: start-to-first-healthy time (median of 15 starts, and as a ratio to starting
# /bin/true in the same run; target at most 10) and /health throughput and
# p99 latency with 64 keep-alive connections (wrk), beside a private nginx serving the same bytes
# as a static file: the machine's ceiling. Targets: at least 0.8 of the ceiling's throughput,
# p99 under 2 ms, no errors.
set -euo pipefail
build="${VTR_BENCH_BUILD:-$(cd "$(dirname "$0")/../.." && pwd)/build-release}"
bin="$build/bin/veltrane-runtime"
[ -x "$bin" ] || { echo "runtime: $bin not built"; exit 1; }
command -v wrk >/dev/null || { echo "runtime: wrk missing"; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

export GATEWAY_URL="http://127.0.0.1:9" BRIDGE_TOKEN="bench-token" BRIDGE_AUTH_OWNER="native"
export BRIDGE_NATIVE_TOKEN="$(printf 'n%.0s' {1..64})"

# Start-to-first-healthy: spawn, then poll /health every millisecond until it answers 200.
start_ms=$(python3 - "$bin" "$work" <<'PY'
import socket, statistics, subprocess, sys, time
binary, work = sys.argv[1], sys.argv[2]
def healthy(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port)
            return s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False
def median_ms(run):
    samples = []
    for _ in range(15):
        t0 = time.perf_counter()
        run()
        samples.append((time.perf_counter() - t0) * 1000)
    return statistics.median(samples)
# The floor on this machine now: starting and reaping a program that does nothing.
trivial = median_ms(lambda: subprocess.run(["/bin/true"]))
times = []
for i in range(15):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
    t0 = time.perf_counter()
    p = subprocess.Popen([binary, "--port", str(port), "--data-dir", f"{work}/start{i}"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not healthy(port):
        if p.poll() is not None or time.perf_counter() - t0 > 10:
            sys.exit("runtime did not become healthy")
        time.sleep(0.001)
    times.append((time.perf_counter() - t0) * 1000)
    p.terminate(); p.wait()
print(f"{statistics.median(times):.1f} {trivial:.2f}")
PY
)
read -r start_ms true_ms <<<"$start_ms"

rport=$(free_port)
"$bin" --port "$rport" --data-dir "$work/data" 2>"$work/runtime.err" &
pids+=($!)

nport=$(free_port)
mkdir -p "$work/nginx/www" "$work/nginx/tmp"
printf '%s' '{"status":"ok","ready":true,"service":"bridge","connected":false}' > "$work/nginx/www/health"
# nginx's workers run as an unprivileged user.
chmod 0755 "$work" "$work/nginx" "$work/nginx/www"
chmod 0644 "$work/nginx/www/health"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$nport;
    root $work/nginx/www;
    location = /health { default_type application/json; }
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>>"$work/nginx/error.log" &
pids+=($!)

wait_up() {
  for _ in $(seq 1 500); do
    curl -sf "http://127.0.0.1:$1/health" >/dev/null 2>&1 && return 0
    sleep 0.01
  done
  echo "runtime: nothing answers on port $1"; tail -n 3 "$work/runtime.err" "$work/nginx/error.log" 2>/dev/null; exit 1
}
wait_up "$rport"
wait_up "$nport"

# wrk output -> "requests/s p99_ms errors"
measure() {
  local out rps p99 errors
  out=$(wrk -t4 -c64 -d5s --latency "http://127.0.0.1:$1/health")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; printf "%.2f", v}' <<<"$out")
  errors=$(awk '/Socket errors:/ {gsub(/,/,""); s=$4+$6+$8+$10} /Non-2xx/ {n=$5} END {print s+n+0}' <<<"$out")
  echo "$rps $p99 $errors"
}
wrk -t4 -c64 -d1s "http://127.0.0.1:$rport/health" >/dev/null
wrk -t4 -c64 -d1s "http://127.0.0.1:$nport/health" >/dev/null
read -r r_rps r_p99 r_err <<<"$(measure "$rport")"
read -r n_rps n_p99 n_err <<<"$(measure "$nport")"

printf 'start-to-first-healthy (median of 15): %s ms\n' "$start_ms"
awk -v s="$start_ms" -v t="$true_ms" 'BEGIN {
  ratio = t > 0 ? s / t : 0
  printf "start-to-first-healthy / start and exit of /bin/true (%s ms): %.1f (target <= 10): %s\n",
    t, ratio, ratio <= 10 ? "met" : "NOT met"
}'
printf '%-22s %14s %10s %8s\n' "GET /health, c=64" "requests/s" "p99 ms" "errors"
printf '%-22s %14s %10s %8s\n' "veltrane-runtime" "$r_rps" "$r_p99" "$r_err"
printf '%-22s %14s %10s %8s\n' "nginx static (ceiling)" "$n_rps" "$n_p99" "$n_err"
awk -v r="$r_rps" -v n="$n_rps" -v p="$r_p99" -v e="$r_err" 'BEGIN {
  ratio = n > 0 ? r / n : 0
  printf "runtime/ceiling: %.2f (target >= 0.80), p99 %s ms (target < 2), errors %d (target 0): %s\n",
    ratio, p, e, (ratio >= 0.8 && p < 2 && e == 0) ? "met" : "NOT met"
}'
