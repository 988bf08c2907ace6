#!/usr/bin/env bash
# What a synchronization of many directory users costs the agent: the agent
# against the development directory server on loopback, in a temporary
# sandbox that is removed at the end, with the table account backend (the
# default: PROGRAMDATA/local-accounts.json). A measurement, not a test: it
# prints a table and fails only when the agent does not come up.
#
#   scripts/sync-cost.sh [BIN_DIR]   (default: build/bin)
#
# For each N of SIZES (default "1000 10000") the directory holds N users
# (user0001 ...) and the machine N local accounts of the same names whose
# full name ("Old name") differs from the directory's ("User 0001" ...), so
# that the approval changes every account.
#
#   approval:   from `set-device-status status=approved` until every local
#               account carries the directory's full name (the table file is
#               polled every 50 ms). Time and bytes written come from a run
#               without strace; the fdatasync/fsync calls and the replacements
#               of the account table (renames onto local-accounts.json) from a
#               second, fresh sandbox whose agent runs under
#               `strace -f -C -e trace=fsync,fdatasync,rename,renameat,renameat2`
#               from just before the approval until the table is done (strace
#               slows the agent: that run's time is printed apart).
#   reconnect:  (the first N) the sync settled, the directory drops the
#               connection; the agent reconnects and synchronizes again with
#               nothing changed. Time: from the drop until the directory has
#               answered the agent's "user" request by ID (median of
#               RECONNECTS). Counts and bytes: from the drop until
#               RECONNECT_HOLD seconds (default 3) after that answer.
#   sign-in:    get-random-key of user0001 with its password while idle, and
#               right after a drop (median of SIGNINS each), and how many
#               of them the agent answered from its stored verifier instead
#               of asking the directory; made after the reconnect counts, so
#               that their activity records do not reach that window.
#   memory:     (the last N) RssAnon of the agent idle and connected before
#               the approval, after the sync settled and LATER_SECONDS
#               (default 30) later, with the peak (VmHWM); then again after
#               one reconnection with nothing changed; the size of the stores
#               (*.db, -wal, -shm) in the data folder and of the account table.
#
# "written" is write_bytes of /proc/<pid>/io (what the agent sent towards the
# disk) and wchar (every byte it passed to write calls, sockets and logs
# included). Settled means the agent's CPU time stood still for 2 s.
#
# Environment: SIZES, RECONNECTS (3), SIGNINS (5), RECONNECT_HOLD (3),
# LATER_SECONDS (30), SYNC_TIMEOUT (900 s per approval), ORVEXA_BENCH_KEEP=1
# keeps the sandbox.
set -euo pipefail

BIN=${1:-build/bin}
BIN=$(cd "$BIN" && pwd)
SIZES=${SIZES:-"1000 10000"}
RECONNECTS=${RECONNECTS:-3}
SIGNINS=${SIGNINS:-5}
RECONNECT_HOLD=${RECONNECT_HOLD:-3}
LATER_SECONDS=${LATER_SECONDS:-30}
SYNC_TIMEOUT=${SYNC_TIMEOUT:-900}
for prog in vantorix-service orvexa-directory orvexa-install orvexa-signin; do
  [ -x "$BIN/$prog" ] || { echo "sync-cost: $BIN/$prog is missing" >&2; exit 1; }
done
for tool in python3 strace; do
  command -v "$tool" >/dev/null || { echo "sync-cost: $tool is missing" >&2; exit 1; }
done
read -r -a SIZE_LIST <<<"$SIZES"
[ ${#SIZE_LIST[@]} -gt 0 ] || { echo "sync-cost: SIZES is empty" >&2; exit 1; }
FIRST_N=${SIZE_LIST[0]}
LAST_N=${SIZE_LIST[${#SIZE_LIST[@]} - 1]}
STARTED=$SECONDS
SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)
COMMIT=$(git -C "$SOURCE_DIR" rev-parse --short HEAD 2>/dev/null || echo '?')
CHANGED=$(git -C "$SOURCE_DIR" status --porcelain --untracked-files=no 2>/dev/null | awk '{print $2}' | tr '\n' ' ')

SANDBOX=$(mktemp -d "${TMPDIR:-/tmp}/orvexa-sync-cost.XXXXXX")
unset https_proxy HTTPS_PROXY http_proxy HTTP_PROXY all_proxy ALL_PROXY
PASSWORD="bench-$$-$RANDOM"
export ORVEXA_BENCH_PASSWORD=$PASSWORD

# The run in use (one sandbox folder per run): set by use_run.
RUN=""
DIRECTORY=""
DATA=""
TABLE=""
DIRECTORY_PID=""
AGENT_PID=""
STRACE_PID=""
declare -A R=()      # the figures, by name
PROBLEMS=()          # what the runs' logs said, one line each

stop_strace() {
  if [ -n "$STRACE_PID" ] && kill -0 "$STRACE_PID" 2>/dev/null; then
    kill -TERM "$STRACE_PID" 2>/dev/null || true
    wait "$STRACE_PID" 2>/dev/null || true
  fi
  STRACE_PID=""
}

SCRIPT_NAME=sync-cost
AGENT_STOP_GRACE=30
# shellcheck source=scripts/lib/agent-run.sh
. "$SOURCE_DIR/scripts/lib/agent-run.sh"

cleanup() {
  local rc=$?
  stop_strace || true
  stop_agent || true
  stop_directory || true
  end_sandbox ORVEXA_BENCH_KEEP
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "sync-cost: $*" >&2
  [ ! -f "$DATA/log/service.log" ] || tail -n 20 "$DATA/log/service.log" >&2
  exit 1
}


use_run() {
  RUN="$SANDBOX/$1"
  DIRECTORY="$RUN/directory"
  export PROGRAMDATA="$RUN/programdata"
  export ORVEXA_PIPE_DIR="$RUN/run"
  export SSL_CERT_FILE="$DIRECTORY/ca.pem"
  DATA="$PROGRAMDATA/Quorvane/OrvexaAgent"
  TABLE="$PROGRAMDATA/local-accounts.json"
  mkdir -p "$PROGRAMDATA" "$ORVEXA_PIPE_DIR"
}

# The helper that watches files: "table PATH N TIMEOUT" waits until the N
# accounts userNNNN carry the full name "User NNNN" (prints the time in ms;
# on a time-out prints how many do to stderr and fails); "lines PATH REGEX
# BEFORE TIMEOUT" waits until more than BEFORE lines match (prints the time);
# "count PATH REGEX" prints how many lines match.
WATCH="$SANDBOX/watch.py"
cat >"$WATCH" <<'EOF'
import json, os, re, sys, time

def synchronized(doc):
    n = 0
    for a in doc.get("accounts", []):
        name = a.get("name", "")
        if name.startswith("user") and name[4:].isdigit():
            if a.get("full_name") == "User %04d" % int(name[4:]):
                n += 1
    return n

def count(path, rx):
    try:
        with open(path, errors="replace") as f:
            return sum(1 for line in f if rx.search(line))
    except OSError:
        return 0

mode = sys.argv[1]
if mode == "table":
    path, want, deadline = sys.argv[2], int(sys.argv[3]), time.monotonic() + float(sys.argv[4])
    stamp, done = None, 0
    while True:
        try:
            st = os.stat(path)
            now = (st.st_ino, st.st_size, st.st_mtime_ns)
            if now != stamp:
                with open(path, "rb") as f:
                    doc = json.load(f)
                stamp = now
                done = synchronized(doc)
                if done >= want:
                    print(int(time.time() * 1000))
                    sys.exit(0)
        except (OSError, ValueError):
            pass
        if time.monotonic() > deadline:
            print(done, file=sys.stderr)
            sys.exit(1)
        time.sleep(0.05)
elif mode == "lines":
    path, rx, before = sys.argv[2], re.compile(sys.argv[3]), int(sys.argv[4])
    deadline = time.monotonic() + float(sys.argv[5])
    while count(path, rx) <= before:
        if time.monotonic() > deadline:
            sys.exit(1)
        time.sleep(0.02)
    print(int(time.time() * 1000))
elif mode == "count":
    print(count(sys.argv[2], re.compile(sys.argv[3])))
EOF
watcher() { python3 "$WATCH" "$@"; }

start_agent() {
  "$BIN/vantorix-service" >>"$RUN/agent.log" 2>&1 &
  AGENT_PID=$!
}

# The bytes of service.log and its rotated files (a rotation renames them).
log_size() { cat "$DATA"/log/service.log* 2>/dev/null | wc -c; }
io_field() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$AGENT_PID/io"; }
rss_anon_kb() { awk '$1 == "RssAnon:" {print $2}' "/proc/$AGENT_PID/status"; }
peak_rss_kb() { awk '$1 == "VmHWM:" {print $2}' "/proc/$AGENT_PID/status"; }
cpu_ticks() { awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$AGENT_PID/stat"; }

# Waits until the agent's CPU time stood still (one tick allowed) for 2 s
# running, for at most $1 seconds (default 120). Fails on the time-out.
settle() {
  local limit=${1:-120} still=0 before after
  local deadline=$((SECONDS + limit))
  before=$(cpu_ticks)
  while [ $still -lt 4 ]; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.5
    after=$(cpu_ticks)
    if [ $((after - before)) -le 1 ]; then still=$((still + 1)); else still=0; fi
    before=$after
  done
}

# Attaches strace to the agent (all its threads, and those it starts), and
# waits until every thread is traced.
start_strace() {
  local out=$1
  strace -f -C -qq -o "$out" -e trace=fsync,fdatasync,rename,renameat,renameat2 \
    -p "$AGENT_PID" 2>>"$RUN/strace.err" &
  STRACE_PID=$!
  local deadline=$((SECONDS + 15)) t all
  while :; do
    all=1
    for t in /proc/"$AGENT_PID"/task/*; do
      [ "$(awk '$1 == "TracerPid:" {print $2}' "$t/status" 2>/dev/null)" = "$STRACE_PID" ] || all=0
    done
    [ $all = 0 ] || break
    [ $SECONDS -lt $deadline ] || fail "strace did not attach to the agent"
    sleep 0.05
  done
}

# The calls of syscall $2 in strace's summary in $1.
summary_calls() { awk -v s="$2" '$NF == s && $4 ~ /^[0-9]+$/ {n = $4} END {print n + 0}' "$1"; }
# The renames onto the account table in the trace $1.
table_renames() {
  grep -cE 'rename[a-z0-9]*\(.*local-accounts\.json"(, [A-Z_|0-9]+)?(\) += 0| <unfinished)' "$1" || true
}

mib() { awk -v b="$1" 'BEGIN {printf "%.2f MiB", b / 1048576}'; }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

# service.log with its rotated files (service.log_1 is the newest of those),
# oldest first.
service_log() {
  local i
  for ((i = 99; i >= 1; i--)); do
    [ ! -f "$DATA/log/service.log_$i" ] || cat "$DATA/log/service.log_$i"
  done
  cat "$DATA/log/service.log" 2>/dev/null
}

# What the run's logs report: errors and warnings of service.log, the
# agent's own output, the directory's errors. Called before the run ends.
collect_problems() {
  local name=$1 n line
  local bad='level=(warning|error|fatal|panic)'
  if [ -f "$DATA/log/service.log" ]; then
    n=$(service_log | grep -cE "$bad" || true)
    PROBLEMS+=("$name: service.log (with its rotated files) $(service_log | wc -l) lines, $n warnings or errors")
    while IFS= read -r line; do PROBLEMS+=("  $line"); done < <(
      service_log | grep -E "$bad" |
        sed -E 's/^time="[^"]*" //; s/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/<uuid>/g; s/user[0-9]{4,5}/userNNNN/g' |
        sort | uniq -c | sort -rn | head -n 8)
  else
    PROBLEMS+=("$name: no service.log")
  fi
  if grep -qvE '^[[:space:]]*(Init at .*)?[[:space:]]*$' "$RUN/agent.log" "$DATA/log/stderr.txt" 2>/dev/null; then
    PROBLEMS+=("$name: the agent's own output (agent.log, log/stderr.txt):")
    while IFS= read -r line; do PROBLEMS+=("  $line"); done < <(
      cat "$RUN/agent.log" "$DATA/log/stderr.txt" 2>/dev/null | grep -vE '^[[:space:]]*(Init at .*)?[[:space:]]*$' | sort | uniq -c | head -n 5)
  fi
  n=$(grep -cE "$bad" "$RUN/directory.log" || true)
  if [ "$n" != 0 ]; then
    PROBLEMS+=("$name: the directory logged $n warnings or errors:")
    while IFS= read -r line; do PROBLEMS+=("  $line"); done < <(
      grep -E "$bad" "$RUN/directory.log" | sed -E 's/^time="[^"]*" //' | sort | uniq -c | sort -rn | head -n 5)
  fi
}

end_run() {
  collect_problems "$1"
  stop_strace
  stop_agent
  stop_directory
}

# A fresh sandbox with N users in the directory and N local accounts, the
# agent installed, started and connected, not yet approved.
bring_up() {
  local n=$1 name=$2 i
  use_run "$name"
  "$BIN/orvexa-directory" serve --dir "$DIRECTORY" --tenant bench >"$RUN/directory.log" 2>&1 &
  DIRECTORY_PID=$!
  wait_until 15 test -s "$DIRECTORY/server.json" || fail "the directory server did not start"
  ctl add-users prefix=user count:="$n" display_name=User --password-env ORVEXA_BENCH_PASSWORD \
    --print /added >/dev/null || fail "add-users failed"
  local args=()
  for ((i = 1; i <= n; i++)); do args+=(--local-user "$(printf 'user%04d:Old name' "$i")"); done
  "$BIN/orvexa-install" --directory "$DIRECTORY" "${args[@]}" >/dev/null || fail "orvexa-install failed"
  [ -s "$TABLE" ] || fail "the installer wrote no $TABLE"
  start_agent
  wait_until 60 connected || fail "the agent did not connect ($name)"
  settle 60 || true
}

# The approval of N users, without strace: time and bytes written.
approve_plain() {
  local n=$1 wb0 wc0 t0 t1 lg0
  lg0=$(log_size)
  wb0=$(io_field write_bytes)
  wc0=$(io_field wchar)
  t0=$(now_ms)
  ctl set-device-status status=approved --print /notified >/dev/null || fail "the approval failed"
  if t1=$(watcher table "$TABLE" "$n" "$SYNC_TIMEOUT" 2>"$RUN/watch.err"); then
    R[approve_ms_$n]=$((t1 - t0))
  else
    R[approve_ms_$n]="not done in ${SYNC_TIMEOUT}s ($(cat "$RUN/watch.err") of $n)"
  fi
  R[approve_wb_$n]=$(($(io_field write_bytes) - wb0))
  R[approve_wc_$n]=$(($(io_field wchar) - wc0))
  R[approve_log_$n]=$(($(log_size) - lg0))
}

# The approval of N users under strace: sync calls and table replacements.
approve_traced() {
  local n=$1 wb0 wc0 t0 t1 trace="$RUN/strace.approve.txt"
  start_strace "$trace"
  wb0=$(io_field write_bytes)
  wc0=$(io_field wchar)
  t0=$(now_ms)
  ctl set-device-status status=approved --print /notified >/dev/null || fail "the approval failed"
  if t1=$(watcher table "$TABLE" "$n" "$SYNC_TIMEOUT" 2>"$RUN/watch.err"); then
    R[traced_ms_$n]=$((t1 - t0))
  else
    R[traced_ms_$n]="not done in ${SYNC_TIMEOUT}s ($(cat "$RUN/watch.err") of $n)"
  fi
  stop_strace
  R[traced_wb_$n]=$(($(io_field write_bytes) - wb0))
  R[traced_wc_$n]=$(($(io_field wchar) - wc0))
  R[approve_fdatasync_$n]=$(summary_calls "$trace" fdatasync)
  R[approve_fsync_$n]=$(summary_calls "$trace" fsync)
  R[approve_renames_$n]=$(table_renames "$trace")
}

BY_ID='user request by ID: '
answers_by_id() { watcher count "$RUN/directory.log" "$BY_ID"; }

# One drop; waits for the directory's answer to the agent's request by ID.
# Prints "drop-to-answer-ms".
drop_and_wait_answer() {
  local before t0 t1
  before=$(answers_by_id)
  t0=$(now_ms)
  ctl drop --print /dropped >/dev/null || return 1
  t1=$(watcher lines "$RUN/directory.log" "$BY_ID" "$before" 60) || return 1
  echo $((t1 - t0))
}

# The reconnection with nothing changed: its time (without strace), then
# its sync calls, bytes and table replacements (under strace).
reconnect_case() {
  local n=$1 times=() ms i
  for ((i = 0; i < RECONNECTS; i++)); do
    settle 60 || true
    ms=$(drop_and_wait_answer) || { times=(); break; }
    times+=("$ms")
    sleep "$RECONNECT_HOLD"
  done
  if [ ${#times[@]} -gt 0 ]; then
    R[reconnect_ms]="median $(median "${times[@]}") ms of ${times[*]}"
  else
    R[reconnect_ms]="no answer by ID within 60 s"
  fi
  R[reconnect_answer]=$(grep "$BY_ID" "$RUN/directory.log" | tail -n 1 | sed -E 's/^.*(user request[^"]*).*$/\1/')

  settle 60 || true
  local trace="$RUN/strace.reconnect.txt" wb0 wc0 seq lg0
  seq=$(ctl info --print /last_seq)
  start_strace "$trace"
  lg0=$(log_size)
  wb0=$(io_field write_bytes)
  wc0=$(io_field wchar)
  if ms=$(drop_and_wait_answer); then
    sleep "$RECONNECT_HOLD"
    R[reconnect_traced_ms]=$ms
  else
    R[reconnect_traced_ms]="no answer by ID within 60 s"
  fi
  stop_strace
  R[reconnect_wb]=$(($(io_field write_bytes) - wb0))
  R[reconnect_wc]=$(($(io_field wchar) - wc0))
  R[reconnect_log]=$(($(log_size) - lg0))
  R[reconnect_fdatasync]=$(summary_calls "$trace" fdatasync)
  R[reconnect_fsync]=$(summary_calls "$trace" fsync)
  R[reconnect_renames]=$(table_renames "$trace")
  R[reconnect_log_batches]=$(ctl messages channel=log since:="$seq" --print /messages | python3 -c \
    'import json, sys; d = sys.stdin.read().strip(); print(len(json.loads(d)) if d else 0)' 2>/dev/null || echo "?")
}

# One sign-in of user0001; prints "ms exit-status".
signin_once() {
  local t0 t1 rc=0
  t0=$(now_ms)
  ORVEXA_SIGNIN_PASSWORD=$PASSWORD "$BIN/orvexa-signin" get-random-key user0001 \
    >/dev/null 2>>"$RUN/signin.err" || rc=$?
  t1=$(now_ms)
  echo "$((t1 - t0)) $rc"
}

FALLBACK='fallback to get db user data'
fallbacks() { service_log | grep -c "$FALLBACK" || true; }

signin_case() {
  local idle=() dropped=() failed_idle=0 failed_drop=0 ms rc i f0 f1 f2
  settle 60 || true
  f0=$(fallbacks)
  for ((i = 0; i < SIGNINS; i++)); do
    read -r ms rc < <(signin_once)
    idle+=("$ms")
    [ "$rc" = 0 ] || failed_idle=$((failed_idle + 1))
    sleep 0.5
  done
  f1=$(fallbacks)
  for ((i = 0; i < SIGNINS; i++)); do
    settle 60 || true
    local before
    before=$(answers_by_id)
    ctl drop --print /dropped >/dev/null || break
    read -r ms rc < <(signin_once)
    dropped+=("$ms")
    [ "$rc" = 0 ] || failed_drop=$((failed_drop + 1))
    watcher lines "$RUN/directory.log" "$BY_ID" "$before" 60 >/dev/null || true
    sleep 1
  done
  f2=$(fallbacks)
  R[signin_idle]="median $(median "${idle[@]}") ms of ${idle[*]} ($failed_idle failed; $((f1 - f0)) on the stored verifier)"
  if [ ${#dropped[@]} -gt 0 ]; then
    R[signin_drop]="median $(median "${dropped[@]}") ms of ${dropped[*]} ($failed_drop failed; $((f2 - f1)) on the stored verifier)"
  else
    R[signin_drop]="not measured (the drop failed)"
  fi
  R[signin_errors]=$(grep -v '^signed in as' "$RUN/signin.err" 2>/dev/null | sort | uniq -c | head -n 3 | tr '\n' ';' || true)
}

store_bytes() {
  local total=0 f s
  for f in "$DATA"/*.db "$DATA"/*.db-wal "$DATA"/*.db-shm "$DATA"/*/*.db "$DATA"/*/*.db-wal "$DATA"/*/*.db-shm; do
    [ -f "$f" ] || continue
    s=$(stat -c %s "$f")
    total=$((total + s))
  done
  echo "$total"
}

store_list() {
  local f out=""
  for f in "$DATA"/*.db "$DATA"/*.db-wal "$DATA"/*/*.db "$DATA"/*/*.db-wal; do
    [ -f "$f" ] || continue
    out+="${f#"$DATA"/} $(mib "$(stat -c %s "$f")"), "
  done
  echo "${out%, }"
}

# --- The runs ---

for n in "${SIZE_LIST[@]}"; do
  echo "sync-cost: $n users, without strace ..."
  bring_up "$n" "plain-$n"
  if [ "$n" = "$LAST_N" ]; then R[mem_before]=$(rss_anon_kb); fi
  approve_plain "$n"
  settle 180 || true
  if [ "$n" = "$LAST_N" ]; then
    R[mem_settled]=$(rss_anon_kb)
    sleep "$LATER_SECONDS"
    R[mem_later]=$(rss_anon_kb)
    R[mem_peak]=$(peak_rss_kb)
    if ms=$(drop_and_wait_answer); then
      settle 120 || true
      R[mem_reconnected]="$(awk -v k="$(rss_anon_kb)" 'BEGIN {printf "%.1f MiB", k / 1024}')"
    else
      R[mem_reconnected]="? (no answer by ID within 60 s)"
    fi
    R[mem_peak_reconnected]=$(peak_rss_kb)
    R[disk_stores]=$(store_bytes)
    R[disk_list]=$(store_list)
    R[disk_table]=$(stat -c %s "$TABLE")
  fi
  if [ "$n" = "$FIRST_N" ]; then
    echo "sync-cost: $n users, reconnections and sign-ins ..."
    reconnect_case "$n"
    signin_case
  fi
  end_run "plain-$n"

  echo "sync-cost: $n users, under strace ..."
  bring_up "$n" "strace-$n"
  approve_traced "$n"
  end_run "strace-$n"
done

# --- The figures ---

syncs() { echo "$(($1 + $2)) ($1 fdatasync + $2 fsync)"; }
written() { echo "$(mib "$1") / $(mib "$2")"; }
ms() { case $1 in *[!0-9]*) echo "$1" ;; *) echo "$1 ms" ;; esac; }

echo
echo "binaries:  $BIN"
echo "commit:    $COMMIT when the script started$([ -z "$CHANGED" ] || echo ", with uncommitted changes to ${CHANGED% }"); the agent was built $(date -r "$BIN/vantorix-service" '+%F %T')"
echo "sandbox:   ${TMPDIR:-/tmp} ($(df -PT "$SANDBOX" | awk 'NR == 2 {print $2}')); $(nproc) CPUs"
echo
echo "| Case | Time | fdatasync+fsync | written (write_bytes / wchar) | table replacements |"
echo "|---|---|---|---|---|"
for n in "${SIZE_LIST[@]}"; do
  echo "| approval of $n users | $(ms "${R[approve_ms_$n]}") | $(syncs "${R[approve_fdatasync_$n]}" "${R[approve_fsync_$n]}") | $(written "${R[approve_wb_$n]}" "${R[approve_wc_$n]}") | ${R[approve_renames_$n]} |"
done
echo "| reconnection, nothing changed ($FIRST_N users) | ${R[reconnect_ms]} (drop to the answer by ID) | $(syncs "${R[reconnect_fdatasync]}" "${R[reconnect_fsync]}") | $(written "${R[reconnect_wb]}" "${R[reconnect_wc]}") | ${R[reconnect_renames]} |"
echo
for n in "${SIZE_LIST[@]}"; do
  echo "  of the approval of $n users' wchar, service.log grew by $(mib "${R[approve_log_$n]}")"
done
echo "  of the reconnection's wchar, service.log grew by $(mib "${R[reconnect_log]}")"
echo "Time and written of an approval: the run without strace; fdatasync+fsync and table"
echo "replacements: a second fresh sandbox under strace (same window, from the approval until"
echo "the table is done), whose own figures were:"
for n in "${SIZE_LIST[@]}"; do
  echo "  $n users under strace: $(ms "${R[traced_ms_$n]}"), written $(written "${R[traced_wb_$n]}" "${R[traced_wc_$n]}")"
done
echo "Reconnection: time without strace; the counts and bytes under strace, from the drop until"
echo "${RECONNECT_HOLD} s after the directory's answer by ID (${R[reconnect_traced_ms]} ms after the drop under strace);"
echo "  the answer: ${R[reconnect_answer]}; activity batches received in that window: ${R[reconnect_log_batches]}"
echo
echo "sign-in of user0001 (get-random-key), idle:           ${R[signin_idle]}"
echo "sign-in of user0001 (get-random-key), right after a drop: ${R[signin_drop]}"
[ -z "${R[signin_errors]}" ] || echo "  sign-in errors: ${R[signin_errors]}"
echo "  (\"on the stored verifier\": the agent logged \"$FALLBACK\" instead of asking the directory)"
echo
awk -v n="$LAST_N" -v a="${R[mem_before]}" -v b="${R[mem_settled]}" -v c="${R[mem_later]}" \
  -v l="$LATER_SECONDS" -v p="${R[mem_peak]}" 'BEGIN {
  printf "memory (%d users): RssAnon %.1f MiB idle and connected before the approval, %.1f MiB after the sync settled, %.1f MiB %d s later (peak RSS, VmHWM, %.1f MiB)\n",
    n, a / 1024, b / 1024, c / 1024, l, p / 1024 }'
echo "  then one reconnection (nothing changed), settled: RssAnon ${R[mem_reconnected]}, VmHWM $(mib $((R[mem_peak_reconnected] * 1024)))"
echo "on disk ($LAST_N users): stores $(mib "${R[disk_stores]}") (${R[disk_list]}, with -shm), account table $(mib "${R[disk_table]}")"
echo
echo "what the logs said:"
printf '  %s\n' "${PROBLEMS[@]}"
echo
echo "took $((SECONDS - STARTED)) s. To reproduce:"
BUILD_DIR=$(dirname "$BIN")
if [ -f "$BUILD_DIR/CMakeCache.txt" ]; then
  BT=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$BUILD_DIR/CMakeCache.txt")
  BM=$(sed -n 's/^ORVEXA_BENCHMARKS:BOOL=//p' "$BUILD_DIR/CMakeCache.txt")
  SRC=$(sed -n 's/^orvexa_agent_SOURCE_DIR:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")
  echo "  cmake -S $SRC -B $BUILD_DIR -G Ninja -DCMAKE_BUILD_TYPE=$BT -DORVEXA_BENCHMARKS=$BM"
  echo "  cmake --build $BUILD_DIR -j8 --target vantorix-service orvexa-directory orvexa-install orvexa-signin"
fi
echo "  SIZES=\"$SIZES\" RECONNECTS=$RECONNECTS SIGNINS=$SIGNINS RECONNECT_HOLD=$RECONNECT_HOLD LATER_SECONDS=$LATER_SECONDS $0 $BIN"
