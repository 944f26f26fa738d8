#!/usr/bin/env bash
# veltrane-runtime: POST /outbox enqueue-and-deliver rate. Each request queues one write with a
# fresh Idempotency-Key and the bridge delivers it to a fast fake gateway before answering.
# Reports requests/s and p99 (wrk, 4 connections: writes are delivered one at a time anyway),
# then checks that the gateway saw every acknowledged key exactly once and nothing is left queued.
# Beside it, in the same run and on the same disk, a plain insert-and-commit loop on SQLite with
# the store's journal mode and sync setting: the ceiling. Target: at least 0.25 of its rate
# (each delivered write costs the store three commits: queued, sending, delivered).
set -euo pipefail
build="${VTR_BENCH_BUILD:-$(cd "$(dirname "$0")/../.." && pwd)/build-release}"
bin="$build/bin/veltrane-runtime"
[ -x "$bin" ] || { echo "outbox: $bin not built"; exit 1; }
command -v wrk >/dev/null || { echo "outbox: wrk missing"; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The fake gateway: confirms the bench token's identity, answers every write 200 {"ok": true}
# and counts deliveries per key; GET /__stats answers "<deliveries> <distinct keys>".
cat > "$work/gateway.py" <<'PY'
import http.server, socketserver, sys, threading
lock = threading.Lock()
seen = {}
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def answer(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        if self.path == "/auth/session":
            ok = self.headers.get("Authorization") == "Bearer bench-access"
            self.answer(200 if ok else 401, '{"authenticated": true, "subject": "usr_bench", "device_id": "dev_bench"}' if ok else '{}')
        elif self.path == "/__stats":
            with lock:
                self.answer(200, f"{sum(seen.values())} {len(seen)}")
        else:
            self.answer(404, "{}")
    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(n)
        key = self.headers.get("Idempotency-Key", "")
        with lock:
            seen[key] = seen.get(key, 0) + 1
        self.answer(200, '{"ok": true}')
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 256
s = S(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
PY
python3 "$work/gateway.py" > "$work/gateway.port" &
pids+=($!)
for _ in $(seq 1 200); do [ -s "$work/gateway.port" ] && break; sleep 0.01; done
gport=$(cat "$work/gateway.port")

native="$(printf 'n%.0s' {1..64})"
GATEWAY_URL="http://127.0.0.1:$gport" BRIDGE_TOKEN="bench-token" BRIDGE_AUTH_OWNER="native" \
  BRIDGE_NATIVE_TOKEN="$native" "$bin" --port 0 --data-dir "$work/data" 2>"$work/runtime.err" &
pids+=($!)
rport=""
for _ in $(seq 1 1000); do
  rport=$(sed -n 's/.*bridge listening on http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/runtime.err" | head -1)
  [ -n "$rport" ] && break
  sleep 0.01
done
[ -n "$rport" ] || { echo "outbox: the runtime did not start"; cat "$work/runtime.err"; exit 1; }

expires=$(python3 -c 'import time; print(time.time() + 3000)')
curl -sf -X POST "http://127.0.0.1:$rport/native/session" -H "x-native-token: $native" \
  -H 'Content-Type: application/json' \
  -d "{\"account_id\":\"usr_bench\",\"device_id\":\"dev_bench\",\"access_token\":\"bench-access\",\"expires_at\":$expires}" \
  >/dev/null || { echo "outbox: session push refused"; exit 1; }

cat > "$work/outbox.lua" <<'LUA'
local counter = 0
local id = 0
local threads = {}
function setup(thread)
  id = id + 1
  thread:set("tid", id)
  table.insert(threads, thread)
end
function request()
  counter = counter + 1
  local key = "bench-" .. tid .. "-" .. counter
  return wrk.format("POST", "/outbox", {
    ["x-bridge-token"] = "bench-token",
    ["Content-Type"] = "application/json",
    ["Idempotency-Key"] = key,
  }, '{"method":"POST","path":"/api/bench/items","body":{"n":' .. counter .. ',"note":"bench"}}')
end
LUA

out=$(wrk -t2 -c4 -d5s --latency -s "$work/outbox.lua" "http://127.0.0.1:$rport")
rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
total=$(awk '/requests in/ {print $1}' <<<"$out")
p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; printf "%.2f", v}' <<<"$out")
errors=$(awk '/Socket errors:/ {gsub(/,/,""); s=$4+$6+$8+$10} /Non-2xx/ {n=$5} END {print s+n+0}' <<<"$out")
read -r delivered distinct <<<"$(curl -sf "http://127.0.0.1:$gport/__stats")"
pending=$(curl -sf "http://127.0.0.1:$rport/status" -H 'x-bridge-token: bench-token' |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["pending"])')

raw=$(python3 - "$work/raw.sqlite" <<'PY'
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None)
for pragma in ("secure_delete=ON", "journal_mode=TRUNCATE", "synchronous=FULL"):
    db.execute("PRAGMA " + pragma)
db.execute("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT NOT NULL)")
n, t0 = 0, time.perf_counter()
while time.perf_counter() - t0 < 3:
    db.execute("BEGIN IMMEDIATE")
    db.execute("INSERT INTO t VALUES (?, ?)", ("bench-%d" % n, '{"n":%d,"note":"bench"}' % n))
    db.execute("COMMIT")
    n += 1
print("%.1f" % (n / (time.perf_counter() - t0)))
PY
)

printf '%-28s %12s %10s %8s\n' "POST /outbox, c=4" "requests/s" "p99 ms" "errors"
printf '%-28s %12s %10s %8s\n' "enqueue and deliver" "$rps" "$p99" "$errors"
dupes=$((delivered - distinct))
# wrk may count a request whose answer was cut off at the end; the gateway may have it.
printf 'answered %s, gateway deliveries %s (distinct %s, duplicates %s), left pending %s: %s\n' \
  "$total" "$delivered" "$distinct" "$dupes" "$pending" \
  "$([ "$dupes" -eq 0 ] && [ "$pending" -eq 0 ] && [ "$errors" -eq 0 ] && echo ok || echo NOT ok)"
printf '%-28s %12s\n' "SQLite insert and commit" "$raw"
awk -v r="$rps" -v c="$raw" 'BEGIN {
  ratio = c > 0 ? r / c : 0
  printf "outbox/commit rate: %.2f (target >= 0.25): %s\n", ratio, (ratio >= 0.25) ? "met" : "NOT met"
}'
