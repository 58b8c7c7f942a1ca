#!/usr/bin/env bash
# Load benchmark of `kelvo serve`'s text webhook, beside nginx giving the same
# route's answer as a static reply (the practical limit of the machine).
#
# With wrk (2 threads, 32 connections, LOAD_SECONDS each, 10 by default):
#   - the owner's message: a run held within the conversation queue (all
#     "received"), then a full-length one ("busy" once the queue is full);
#   - a refused sender ("unauthorized");
#   - nginx on the same route, port set-up and keep-alive.
# The owner's webhook, one fresh connection at a time, while 1,000 slow
# clients (dripping heads and bodies, silent connections) are open
# (bench/slow_clients_probe.py).
# From /proc: the service's resident memory idle after start and after the
# load. The time from starting the binary to its first answer (median of
# START_ROUNDS, 7 by default), with a fresh database and with 1,000,000 stored
# messages, each start following a clean stop.
#
# Exits 1 when a target is missed (each is named), after the whole summary.
# Loopback only, about a minute, and it builds nothing: it runs
# $BUILD_DIR/kelvo (build/ by default; `make bench-load` builds it first). The
# service gets a temporary KELVO_HOME, an owner number and no Groq key, so each
# accepted message is answered at once with the set-up advice; nothing may
# listen on the bridge port, or that advice would be delivered to it. Only the
# processes this script started are stopped, by their PID, also on Ctrl-C.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-build}
[[ $build_dir == /* ]] || build_dir=$repo/$build_dir
kelvo=$build_dir/kelvo
load_seconds=${LOAD_SECONDS:-10}
start_rounds=${START_ROUNDS:-7}

readonly OWNER=15551234567 STRANGER=15550000000
readonly BRIDGE_PORT=45051         # the bridge's fixed address (whatsapp/bridge_client.h)
readonly QUEUE_SAFE_PER_THREAD=4500 # 2 threads: 9,000 messages, within the queue of 10,000
readonly STORED_MESSAGES=1000000
readonly WEBHOOK=/whatsapp/incoming/text
readonly CONNECTIONS=32 THREADS=2

die() {
  echo "webhook_load: $*" >&2
  exit 1
}

[[ -x $kelvo ]] || die "$kelvo is missing: build it first (make build)"
[[ $load_seconds =~ ^[1-9][0-9]*$ && $start_rounds =~ ^[1-9][0-9]*$ ]] ||
  die "LOAD_SECONDS and START_ROUNDS must be whole numbers above 0"
bash "$repo/scripts/install-deps.sh" "$repo/scripts/bench-packages.txt" ||
  die "cannot install the packages of scripts/bench-packages.txt (root or sudo is needed)"

# ---- processes this script started ----------------------------------------
started=()

# True while PID runs (a child that ended but was not waited for does not).
alive() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  [[ ${stat%% *} != Z ]]
}

# Stops one process this script started: SIGTERM, then up to 40 s (the
# service lets queued runs finish for 30 s), then SIGKILL.
stop_pid() {
  local pid=$1 i
  if alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 400; i++)); do
      alive "$pid" || break
      pause 0.1
    done
    if alive "$pid"; then
      echo "webhook_load: process $pid did not stop in 40 s; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  wait "$pid" 2>/dev/null || true
}

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-load.XXXXXX")
cleanup() {
  local pid
  for pid in "${started[@]}"; do stop_pid "$pid"; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A pipe no one writes to: `read -t` on it is a sleep without a new process.
mkfifo "$work/tick"
exec {tick_fd}<>"$work/tick"
pause() { read -r -t "$1" -u "$tick_fd" _ || true; }

# ---- loopback ports ---------------------------------------------------------
connects() {
  local fd
  { exec {fd}<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || return 1
  exec {fd}>&-
}

# Sets `port` to one where nothing listens, below the range the kernel hands
# out to outgoing connections (one of those can hold a port that no server
# listens on).
pick_port() {
  local try lowest
  read -r lowest _ </proc/sys/net/ipv4/ip_local_port_range
  for ((try = 0; try < 50; try++)); do
    port=$((10000 + RANDOM % (lowest - 10000)))
    connects "$port" || return 0
  done
  die "found no free loopback port"
}

connects "$BRIDGE_PORT" &&
  die "something listens on the bridge port $BRIDGE_PORT (a bridge or kelvo chat?); stop it first, or every answer of the run goes to it"

# ---- the service ------------------------------------------------------------
probe_body=$(printf '{"sender":"%s","message":"hi"}' "$STRANGER")
probe_request=$(printf 'POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
  "$WEBHOOK" "${#probe_body}" "$probe_body")

# The service sees none of this shell's environment (no settings from it),
# cleared without `env -i`, whose extra exec would count into the start-up.
mapfile -t inherited < <(compgen -e)

# Starts `kelvo serve` on `port` with home $1, its log in $1.log: sets service_pid.
start_service() {
  (
    unset -v "${inherited[@]}" 2>/dev/null || true
    export PATH=/usr/bin:/bin HOME=$work TMPDIR=$work KELVO_HOME=$1 MASTER_NUMBER=$OWNER
    exec "$kelvo" serve --host 127.0.0.1 --port "$port"
  ) >>"$1.log" 2>&1 &
  service_pid=$!
  started+=("$service_pid")
}

stop_service() { stop_pid "$service_pid"; }

# One refused-sender message; true when it is answered with 200.
answered() {
  local fd line
  { exec {fd}<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null || return 1
  printf '%s' "$probe_request" >&"$fd"
  read -r -t 5 line <&"$fd" || line=
  exec {fd}>&-
  [[ $line == "HTTP/1.1 200"* ]]
}

# Starts the service with home $1 on a free port and polls every millisecond
# (for at most 30 s) until it answers: sets started_us and answered_us, read
# from ${EPOCHREALTIME/./} (µs) so that timing starts no process. A port
# taken in between is tried again with another.
serve_until_answered() {
  local home=$1 try deadline
  for ((try = 0; try < 5; try++)); do
    pick_port
    started_us=${EPOCHREALTIME/./}
    start_service "$home"
    deadline=$((started_us + 30000000))
    while alive "$service_pid" && ((${EPOCHREALTIME/./} < deadline)); do
      if answered; then
        answered_us=${EPOCHREALTIME/./}
        return 0
      fi
      pause 0.001
    done
    stop_service
    tail -n 1 "$home.log" | grep -q "Cannot listen on 127.0.0.1:$port" || break
  done
  tail -n 5 "$home.log" >&2
  die "the service did not answer within 30 s (its log's end is above)"
}

cpu_ticks() {
  local stat fields
  read -r stat <"/proc/$1/stat"
  read -r -a fields <<<"${stat##*) }"
  echo $((fields[11] + fields[12])) # utime + stime
}

# Waits (at most 90 s) until the service uses no CPU for 0.4 s: the
# conversation worker has worked through the queue.
await_idle() {
  local before after quiet=0 i
  before=$(cpu_ticks "$service_pid")
  for ((i = 0; i < 450 && quiet < 2; i++)); do
    pause 0.2
    after=$(cpu_ticks "$service_pid")
    if ((after == before)); then quiet=$((quiet + 1)); else quiet=0; fi
    before=$after
  done
  ((quiet >= 2)) || echo "webhook_load: the service was still busy after 90 s" >&2
}

memory_kib() { awk -v field="$2:" '$1 == field { print $2 }' "/proc/$1/status"; }


# ---- wrk ----------------------------------------------------------------------
declare -A result

# run_wrk NAME SENDER [LIMIT_PER_THREAD]: wrk against `port`; its figures go
# into result[NAME.requests], result[NAME.rps], result[NAME.p50_us], ...
run_wrk() {
  local name=$1 output line pair
  echo "== $name: wrk -t$THREADS -c$CONNECTIONS -d${load_seconds}s${3:+ (stops after $((THREADS * $3)) answers)}"
  output=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${load_seconds}s" --latency -s "$repo/bench/webhook_post.lua" \
    "http://127.0.0.1:$port$WEBHOOK" -- "$2" ${3:+"$3"})
  echo "$output"
  line=$(grep '^RESULT ' <<<"$output") || die "wrk gave no result for $name"
  for pair in ${line#RESULT }; do result[$name.${pair%%=*}]=${pair#*=}; done
}

read -r load_at_start _ </proc/loadavg

# ---- 1. the service under load ----------------------------------------------
home=$work/home-load
mkdir -m 700 "$home"
serve_until_answered "$home"
pause 1
rss_start=$(memory_kib "$service_pid" VmRSS)
anon_start=$(memory_kib "$service_pid" RssAnon)

run_wrk refused "$STRANGER"

run_wrk owner_queued "$OWNER" "$QUEUE_SAFE_PER_THREAD"
await_idle

run_wrk owner_full "$OWNER"
# Busy answers are 503s; their warnings are throttled, so the log cannot count them.
busy=${result[owner_full.non2xx]}
received=$((result[owner_full.requests] - busy))
echo "== waiting for the conversation worker to work through the queue"
await_idle
echo "== the owner's webhook while 1,000 slow connections are open"
probe_line=$(/usr/bin/python3 "$repo/bench/slow_clients_probe.py" "$port" "$OWNER" 1000 200) ||
  die "the slow-clients probe failed"
echo "$probe_line"
for pair in ${probe_line#PROBE }; do result[probe.${pair%%=*}]=${pair#*=}; done
await_idle
pause 1
rss_after=$(memory_kib "$service_pid" VmRSS)
anon_after=$(memory_kib "$service_pid" RssAnon)
rss_peak=$(memory_kib "$service_pid" VmHWM)
stop_service

# ---- 2. nginx, the static answer --------------------------------------------
nginx_dir=$work/nginx
mkdir "$nginx_dir"
pick_port
sed -e "s|@DIR@|$nginx_dir|g" -e "s|@PORT@|$port|g" "$repo/bench/webhook_nginx.conf" >"$nginx_dir/nginx.conf"
nginx -p "$nginx_dir/" -e "$nginx_dir/error.log" -c "$nginx_dir/nginx.conf" &
nginx_pid=$!
started+=("$nginx_pid")
for ((i = 0; i < 500; i++)); do
  connects "$port" && break
  alive "$nginx_pid" || break
  pause 0.01
done
connects "$port" || { cat "$nginx_dir/error.log" >&2; die "nginx did not start"; }
run_wrk nginx "$STRANGER"
stop_pid "$nginx_pid"

# ---- 3. start-up ----------------------------------------------------------------
# One start to the first answer and a clean stop: appends the time in µs to `times`.
start_once() {
  serve_until_answered "$1"
  times+=($((answered_us - started_us)))
  stop_service
}

median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }

# START_ROUNDS starts after one unmeasured start, so each follows a clean
# stop: sets median_us. (No command substitution: the service must be a
# child of this shell, for the clean-up.)
measure_starts() {
  times=()
  start_once "$1"
  times=()
  for ((round = 0; round < start_rounds; round++)); do start_once "$1"; done
  median_us=$(median "${times[@]}")
}

home=$work/home-start
mkdir -m 700 "$home"
echo "== start-up, fresh database: $start_rounds rounds"
measure_starts "$home"
startup_fresh_us=$median_us

echo "== storing $STORED_MESSAGES messages"
sqlite3 "$home/kelvo.db" <<SQL
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $STORED_MESSAGES)
INSERT INTO messages (number, role, content)
SELECT '$OWNER', CASE i % 2 WHEN 1 THEN 'user' ELSE 'assistant' END,
       printf('Stored message %d, about as long as a short chat message is.', i)
FROM n;
COMMIT;
SQL
stored=$(sqlite3 "$home/kelvo.db" "SELECT count(*) FROM messages")
echo "== start-up, $stored stored messages: $start_rounds rounds"
measure_starts "$home"
startup_full_us=$median_us

# ---- summary ----------------------------------------------------------------------
ms() { awk -v us="$1" 'BEGIN { printf "%.2f ms", us / 1000 }'; }
mib() { awk -v kib="$1" 'BEGIN { printf "%.1f MiB", kib / 1024 }'; }
share() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f%%", 100 * a / b }'; }
# judge NAME A B: sets verdict[NAME] to "met" when A < B, else "MISSED" (and counts it).
declare -A verdict
missed=()
judge() {
  if awk -v a="$2" -v b="$3" 'BEGIN { exit !(a < b) }'; then
    verdict[$1]=met
  else
    verdict[$1]=MISSED
    missed+=("$1")
  fi
}

row() {
  printf '%-40s %8s %10s %10s %9s %9s\n' "$1" "${result[$2.rps]}" "$(ms "${result[$2.p50_us]}")" \
    "$(ms "${result[$2.p99_us]}")" "${result[$2.non2xx]}" "$(share "${result[$2.rps]}" "$nginx_rps")"
}

nginx_rps=${result[nginx.rps]}
read -r load_at_end _ </proc/loadavg
echo
echo "== Summary: text webhook, wrk $THREADS threads, $CONNECTIONS connections, ${load_seconds} s a run, loopback, $(nproc) cores"
printf '%-40s %8s %10s %10s %9s %9s\n' run req/s p50 p99 non-2xx of-nginx
row "kelvo owner, first $((THREADS * QUEUE_SAFE_PER_THREAD)) (received)" owner_queued
row "kelvo owner, full run (received, busy)" owner_full
row "kelvo refused sender (unauthorized)" refused
row "nginx static {\"status\":\"received\"}" nginx
echo "owner full run: $received received, $busy busy (HTTP 503: the queue of 10,000 was full)"
echo "owner webhook beside ${result[probe.slow_opened]} slow connections (${result[probe.slow_open]} still open after): ${result[probe.answered]} of ${result[probe.probes]} answered, p50 $(ms "${result[probe.p50_us]}"), p99 $(ms "${result[probe.p99_us]}"), max $(ms "${result[probe.max_us]}") (a fresh connection each)"
echo "socket errors: kelvo owner ${result[owner_queued.socket_errors]} and ${result[owner_full.socket_errors]}, refused ${result[refused.socket_errors]}; nginx ${result[nginx.socket_errors]}"
echo "memory, VmRSS (of it RssAnon): idle after start $(mib "$rss_start") ($(mib "$anon_start")), idle after the load $(mib "$rss_after") ($(mib "$anon_after")), peak $(mib "$rss_peak")"
echo "start to first answer, median of $start_rounds: fresh database $(ms "$startup_fresh_us"), $stored stored messages $(ms "$startup_full_us")"
echo "machine load (1-minute average): $load_at_start at the start, $load_at_end at the end; other work on the machine lowers every figure"
judge "owner req/s" $((nginx_rps / 2)) "${result[owner_queued.rps]}"
judge "refused req/s" $((nginx_rps * 7 / 10)) "${result[refused.rps]}"
judge "owner p99" "${result[owner_queued.p99_us]}" 1000
judge "refused p99" "${result[refused.p99_us]}" 1000
judge "owner p99 beside slow connections" "${result[probe.p99_us]}" 100000
judge "idle VmRSS after start" "$rss_start" 10240
judge "idle VmRSS after the load" "$rss_after" 10240
judge "start-up, fresh database" "$startup_fresh_us" 20000
judge "start-up, stored messages" "$startup_full_us" 20000
echo "targets:"
echo "  req/s at least half of nginx's: owner ${verdict[owner req/s]}"
echo "  req/s at least 0.7 of nginx's:  refused ${verdict[refused req/s]}"
echo "  p99 under 1 ms:                 owner ${verdict[owner p99]}, refused ${verdict[refused p99]}"
echo "  owner under 100 ms beside 1,000 slow connections: p99 ${verdict[owner p99 beside slow connections]}"
echo "  idle VmRSS under 10 MiB:        after start ${verdict[idle VmRSS after start]}, after the load ${verdict[idle VmRSS after the load]}"
echo "  start-up under 20 ms:           fresh ${verdict[start-up, fresh database]}, stored ${verdict[start-up, stored messages]}"
if ((${#missed[@]} > 0)); then
  printf -v names '%s, ' "${missed[@]}"
  echo "webhook_load: ${#missed[@]} target(s) missed: ${names%, }" >&2
  exit 1
fi
