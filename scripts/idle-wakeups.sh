#!/usr/bin/env bash
# How often the agent wakes up while it is idle and connected, and how long
# it takes to connect: the agent against the development directory server on
# loopback, in a temporary sandbox that is removed at the end. A measurement,
# not a test: it prints figures and fails only when the agent does not come
# up.
#
#   scripts/idle-wakeups.sh [BIN_DIR] [IDLE_SECONDS]   (default: build/bin, 20)
#
# Wake-ups are the voluntary context switches of all the agent's threads
# (/proc/<pid>/task/*/status) over IDLE_SECONDS, counted once the agent is
# approved, connected and past the uploader's pause after its last batch
# (SETTLE_SECONDS, default 65). The periods are the installation defaults
# (status report 3600 s, synchronization 43200 s).
#
# Connect times are taken from outside, by asking the agent over its
# sign-in socket until it says "server connection ready: yes":
#   - start:     from starting the agent (its first start: master key, verifier
#                store, device status) until it is connected, and until its
#                sign-in socket is there (the start-up before the exchange);
#   - reconnect: from the directory dropping the connection until the agent
#                is connected again (median of RECONNECTS, default 5).
#
# Environment: SETTLE_SECONDS, RECONNECTS, ORVEXA_BENCH_KEEP=1 keeps the
# sandbox.
set -euo pipefail

BIN=${1:-build/bin}
BIN=$(cd "$BIN" && pwd)
IDLE_SECONDS=${2:-20}
SETTLE_SECONDS=${SETTLE_SECONDS:-65}
RECONNECTS=${RECONNECTS:-5}
for prog in vantorix-service orvexa-directory orvexa-install orvexa-signin; do
  [ -x "$BIN/$prog" ] || { echo "idle-wakeups: $BIN/$prog is missing" >&2; exit 1; }
done

SANDBOX=$(mktemp -d "${TMPDIR:-/tmp}/orvexa-wakeups.XXXXXX")
DIRECTORY="$SANDBOX/directory"
export PROGRAMDATA="$SANDBOX/programdata"
export ORVEXA_PIPE_DIR="$SANDBOX/run"
export SSL_CERT_FILE="$DIRECTORY/ca.pem"
unset https_proxy HTTPS_PROXY
mkdir -p "$PROGRAMDATA" "$ORVEXA_PIPE_DIR"
DATA="$PROGRAMDATA/Quorvane/OrvexaAgent"

DIRECTORY_PID=""
AGENT_PID=""

SCRIPT_NAME=idle-wakeups
# shellcheck source=scripts/lib/agent-run.sh
. "$(dirname "$0")/lib/agent-run.sh"

cleanup() {
  local rc=$?
  stop_agent || true
  stop_directory || true
  end_sandbox ORVEXA_BENCH_KEEP
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "idle-wakeups: $*" >&2
  [ ! -f "$DATA/log/service.log" ] || tail -n 20 "$DATA/log/service.log" >&2
  exit 1
}

disconnected() { ! connected; }

# Asks the agent as fast as it answers until `$1` holds; prints when (ms),
# or fails after 20 s.
poll_ms() {
  local deadline=$(($(now_ms) + 20000))
  until "$1"; do
    [ "$(now_ms)" -lt $deadline ] || return 1
  done
  now_ms
}

start_agent() {
  "$BIN/vantorix-service" >>"$SANDBOX/agent.log" 2>&1 &
  AGENT_PID=$!
}

# The sum of the voluntary context switches of every thread of the agent.
switches() {
  local sum=0 t n
  for t in /proc/"$AGENT_PID"/task/*; do
    n=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status" 2>/dev/null || echo 0)
    sum=$((sum + ${n:-0}))
  done
  echo "$sum"
}

# One line per thread: "tid switches".
thread_switches() {
  local t
  for t in /proc/"$AGENT_PID"/task/*; do
    echo "${t##*/} $(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status" 2>/dev/null || echo 0)"
  done | sort
}

"$BIN/orvexa-directory" serve --dir "$DIRECTORY" --tenant bench >"$SANDBOX/directory.log" 2>&1 &
DIRECTORY_PID=$!
wait_until 15 test -s "$DIRECTORY/server.json" || fail "the directory server did not start"
ORVEXA_BENCH_PASSWORD="bench-$$" ctl add-user username=alice display_name="Alice Doe" \
  --password-env ORVEXA_BENCH_PASSWORD --print /user/id >/dev/null
"$BIN/orvexa-install" --directory "$DIRECTORY" --local-user alice >/dev/null

# The first start (the enrolment's device status "init": it connects at
# once), timed until the sign-in socket is there and until the agent says it
# is connected.
socket_there() { [ -S "$ORVEXA_PIPE_DIR/vantorix-service" ]; }
T0=$(now_ms)
start_agent
T1=$(poll_ms socket_there) || fail "no sign-in socket"
T2=$(poll_ms connected) || fail "the agent did not connect"
SOCKET_MS=$((T1 - T0))
START_MS=$((T2 - T0))

ctl set-device-status status=approved --print /notified >/dev/null
wait_until 20 grep -qx approved "$DATA/device_status" || fail "the device was not approved"
wait_until 20 connected || fail "the agent did not reconnect after the approval"

RECONNECT_TIMES=()
for _ in $(seq "$RECONNECTS"); do
  sleep 0.5
  T0=$(now_ms)
  ctl drop --print /dropped >/dev/null
  poll_ms disconnected >/dev/null || fail "the agent did not see the drop"
  T1=$(poll_ms connected) || fail "the agent did not reconnect"
  RECONNECT_TIMES+=($((T1 - T0)))
done
RECONNECT_MEDIAN=$(printf '%s\n' "${RECONNECT_TIMES[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')

echo "settling for ${SETTLE_SECONDS}s (past the uploader's pause after its last batch) ..."
sleep "$SETTLE_SECONDS"
connected || fail "the agent is not connected before the idle window"
sleep 1  # the sign-in socket's session of that question has ended
BEFORE=$(switches)
thread_switches >"$SANDBOX/threads.before"
sleep "$IDLE_SECONDS"
AFTER=$(switches)
thread_switches >"$SANDBOX/threads.after"
connected || fail "the agent was not connected through the idle window"

WAKEUPS=$((AFTER - BEFORE))
echo "binaries:            $BIN"
echo "connect at start:    ${START_MS} ms (start to \"server connection ready: yes\"; the sign-in socket after ${SOCKET_MS} ms)"
echo "reconnect:           median ${RECONNECT_MEDIAN} ms of ${RECONNECT_TIMES[*]} ms (drop to ready again)"
awk -v w="$WAKEUPS" -v s="$IDLE_SECONDS" 'BEGIN {
  printf "idle wake-ups:       %d in %d s = %.2f/s = %.1f/min\n", w, s, w / s, w * 60 / s }'
echo "threads that woke (tid: switches in the window):"
join "$SANDBOX/threads.before" "$SANDBOX/threads.after" |
  awk '$3 != $2 { printf "  %s: %d\n", $1, $3 - $2; woke = 1 } END { if (!woke) print "  none" }'
