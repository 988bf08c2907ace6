#!/usr/bin/env bash
# The agent's main job, end to end, on this machine and on loopback only:
# a development directory server, an installation, the agent itself and the
# sign-in client, all inside a temporary sandbox that is removed at the end.
#
#   scripts/demo.sh [BIN_DIR]     (default: build/bin)
#
# Environment: ORVEXA_DEMO_KEEP=1 keeps the sandbox for a look afterwards.
set -euo pipefail

BIN=${1:-${BIN_DIR:-build/bin}}
BIN=$(cd "$BIN" && pwd)
for prog in vantorix-service orvexa-directory orvexa-install orvexa-signin; do
  if [ ! -x "$BIN/$prog" ]; then
    echo "demo: $BIN/$prog is missing (build first: make build)" >&2
    exit 1
  fi
done

SANDBOX=$(mktemp -d "${TMPDIR:-/tmp}/orvexa-demo.XXXXXX")
DIRECTORY="$SANDBOX/directory"
export PROGRAMDATA="$SANDBOX/programdata"
export ORVEXA_PIPE_DIR="$SANDBOX/run"
export SSL_CERT_FILE="$DIRECTORY/ca.pem"
# Everything stays on this machine.
unset https_proxy HTTPS_PROXY
mkdir -p "$PROGRAMDATA" "$ORVEXA_PIPE_DIR"
DATA="$PROGRAMDATA/Quorvane/OrvexaAgent"
ACCOUNTS="$PROGRAMDATA/local-accounts.json"
HOST=$(hostname)
# A password made up for this run; it is never printed.
# It travels only through the environment of the tools that need it.
PASSWORD="demo-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"

DIRECTORY_PID=""
AGENT_PID=""

cleanup() {
  local rc=$?
  stop_agent || true
  if [ -n "$DIRECTORY_PID" ] && kill -0 "$DIRECTORY_PID" 2>/dev/null; then
    kill -TERM "$DIRECTORY_PID" 2>/dev/null || true
    wait "$DIRECTORY_PID" 2>/dev/null || true
  fi
  if [ "${ORVEXA_DEMO_KEEP:-0}" = 1 ]; then
    echo "demo: the sandbox stays in $SANDBOX"
  else
    rm -rf "$SANDBOX"
  fi
  if [ $rc -ne 0 ]; then
    echo "demo: FAILED (exit $rc)" >&2
  fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '\n== %s\n' "$*"; }
note() { printf '   %s\n' "$*"; }
fail() {
  echo "demo: $*" >&2
  if [ -f "$SANDBOX/agent.log" ]; then
    echo "--- last lines of the agent's output:" >&2
    tail -n 20 "$SANDBOX/agent.log" >&2 || true
  fi
  if [ -f "$DATA/log/service.log" ]; then
    echo "--- last lines of service.log:" >&2
    tail -n 20 "$DATA/log/service.log" >&2 || true
  fi
  exit 1
}

ctl() { "$BIN/orvexa-directory" ctl --dir "$DIRECTORY" "$@"; }
signin() { "$BIN/orvexa-signin" "$@"; }

# Waits until the command succeeds, at most $1 seconds.
wait_until() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

# The newest sequence number of what the directory received.
last_seq() { ctl info --print /last_seq; }

# Waits for a message on a channel received after sequence $2.
wait_message() {
  ctl messages channel="$1" since:="$2" wait_ms:="${3:-20000}" --print /last_seq >/dev/null ||
    fail "the directory received no \"$1\" message in time"
}

# Waits for an activity text that holds $1.
wait_activity() {
  ctl activities contains="$1" wait_ms:="${2:-20000}" --print /last_seq >/dev/null ||
    fail "the directory received no activity \"$1\" in time"
}

# The local account table as a short table (name, full name, enabled, groups)
# and the open sessions.
show_accounts() {
  awk '
    function val(line) { sub(/^[^:]*: */, "", line); sub(/,$/, "", line); gsub(/"/, "", line); return line }
    /^  "accounts": \[/ { section = "accounts"; next }
    /^  "sessions": \[/ { section = "sessions"; next }
    /^  []}]/ { section = "" }
    section == "accounts" && /^      "name":/ { name = val($0); full = ""; enabled = ""; groups = "" }
    section == "accounts" && /^      "full_name":/ { full = val($0) }
    section == "accounts" && /^      "enabled":/ { enabled = val($0) }
    section == "accounts" && /^      "groups": \[\]/ { groups = "-" }
    section == "accounts" && /^        "/ { g = $0; gsub(/[ ",]/, "", g); groups = groups (groups == "" ? "" : ",") g }
    section == "accounts" && /^    }/ {
      printf "   %-16s %-18s %-9s %s\n", name, (full == "" ? "-" : full), (enabled == "true" ? "enabled" : "disabled"), groups
    }
    section == "sessions" && /"user":/ { sessions = sessions " " val($0) }
    END { printf "   open sessions:%s\n", (sessions == "" ? " none" : sessions) }
  ' "$ACCOUNTS"
}

all_synchronized() {
  local name
  for name in "Alice Doe" "Bob Builder" "Carol Jones" "Dave Smith"; do
    grep -q "\"full_name\": \"$name\"" "$ACCOUNTS" || return 1
  done
}
agent_connected() { signin status | grep -q 'server connection ready: yes'; }
carol_disabled() { grep -A3 '"name": "carol"' "$ACCOUNTS" | grep -q '"enabled": false'; }

start_agent() {
  "$BIN/vantorix-service" >>"$SANDBOX/agent.log" 2>&1 &
  AGENT_PID=$!
}

stop_agent() {
  if [ -n "$AGENT_PID" ] && kill -0 "$AGENT_PID" 2>/dev/null; then
    kill -TERM "$AGENT_PID" 2>/dev/null || true
    local deadline=$((SECONDS + 10))
    while kill -0 "$AGENT_PID" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
    kill -KILL "$AGENT_PID" 2>/dev/null || true
    wait "$AGENT_PID" 2>/dev/null || true
  fi
  AGENT_PID=""
}

say "A development directory server on 127.0.0.1"
"$BIN/orvexa-directory" serve --dir "$DIRECTORY" --tenant demo-tenant >"$SANDBOX/directory.log" 2>&1 &
DIRECTORY_PID=$!
wait_until 15 test -s "$DIRECTORY/server.json" || fail "the directory server did not start"
note "serving wss://$(ctl info --print /domain)/ws/v1/websocket for tenant $(ctl info --print /tenant)"
note "its test CA is trusted through SSL_CERT_FILE=$SSL_CERT_FILE"

say "Directory users (with SRP verifiers made from their passwords)"
ORVEXA_DEMO_PASSWORD="$PASSWORD" ctl add-user username=alice display_name="Alice Doe" privilege=general --password-env ORVEXA_DEMO_PASSWORD --print /user/id >/dev/null
ORVEXA_DEMO_PASSWORD="$PASSWORD" ctl add-user username=bob display_name="Bob Builder" privilege=administrator --password-env ORVEXA_DEMO_PASSWORD --print /user/id >/dev/null
ORVEXA_DEMO_PASSWORD="$PASSWORD" ctl add-user username=carol display_name="Carol Jones" privilege=general --password-env ORVEXA_DEMO_PASSWORD --print /user/id >/dev/null
ORVEXA_DEMO_PASSWORD="$PASSWORD" ctl add-user username=dave display_name="Dave Smith" privilege=general --password-env ORVEXA_DEMO_PASSWORD --print /user/id >/dev/null
note "alice (general), bob (administrator), carol (general), dave (general)"

say "Installing the agent's files and enrolling this machine"
"$BIN/orvexa-install" --directory "$DIRECTORY" --report-status-period 5 --sync-period 5 \
  --local-user alice --local-user bob --local-user carol --local-user dave \
  --session carol | sed 's/^/   /'
note "device status: $(cat "$DATA/device_status"); the directory has it as $(ctl info --print /devices/0/status)"
note "the local account table before the agent ran:"
show_accounts

say "First start: the agent reports this machine once and waits for a reboot"
SEQ=$(last_seq)
start_agent
wait_message systemInfo "$SEQ"
note "the directory received systemStatus and systemInfo; device status: $(cat "$DATA/device_status")"
stop_agent
note "stopped (the \"reboot\"); device status: $(cat "$DATA/device_status")"

say "Second start: master key, verifier store, device status"
SEQ=$(last_seq)
start_agent
wait_message deviceStatus "$SEQ"
wait_until 15 test -S "$ORVEXA_PIPE_DIR/vantorix-service" || fail "the agent's sign-in socket did not appear"
wait_until 15 grep -qx staged "$DATA/device_status" || fail "the device did not become staged"
# Server messages that arrive before the connection's final route table is in
# place are dropped; the agent says it is connected once it is.
wait_until 15 agent_connected ||
  fail "the agent did not finish its start-up exchange"
signin status | sed 's/^/   /'
note "device status: $(cat "$DATA/device_status") (waiting for approval)"

say "The directory approves the device"
ctl set-device-status status=approved --print /notified | sed 's/^/   notifyDevice: /'
wait_until 20 grep -qx approved "$DATA/device_status" || fail "the device was not approved"
wait_until 20 all_synchronized || fail "the users were not synchronized"
note "device status: $(cat "$DATA/device_status"); users synchronized into the local accounts:"
show_accounts

say "Carol is disabled in the directory"
ctl disable-user user=carol --print /user/status | sed 's/^/   status: /'
wait_until 20 carol_disabled || fail "carol was not disabled"
note "carol was signed out and her account disabled"

say "Dave is renamed to david in the directory"
ctl rename-user user=dave new_username=david --print /user/username | sed 's/^/   new name: /'
wait_until 20 grep -q '"name": "david"' "$ACCOUNTS" || fail "dave was not renamed"
show_accounts

say "Alice signs in with the sign-in client and receives the random key"
KEY=$(ORVEXA_SIGNIN_PASSWORD="$PASSWORD" signin get-random-key alice 2>"$SANDBOX/signin.err") ||
  fail "alice could not sign in: $(cat "$SANDBOX/signin.err")"
note "$(cat "$SANDBOX/signin.err")"
note "random key received: $(printf '%s' "$KEY" | base64 -d | wc -c) bytes"
unset KEY
signin add-activity user_login_succeeded alice "$HOST" >/dev/null
note "the sign-in component recorded the sign-in activity"

say "Activities the directory received"
# The agent sends at most one batch a minute per connection; dropping the
# connection makes it reconnect and send the rest at once.
ctl drop --print /dropped >/dev/null
wait_activity "has been renamed to david"
wait_activity "has signed in to"
# (Every synchronization signs a user who is not active out again, so carol's
# sign-out may be listed twice.)
ctl activities --print /activities/*/event | sed 's/^/   /'

say "The agent's status"
signin status | sed 's/^/   /'
note "device status: $(cat "$DATA/device_status")"

say "Stopping"
stop_agent
note "agent stopped"
kill -TERM "$DIRECTORY_PID"
wait "$DIRECTORY_PID" || true
DIRECTORY_PID=""
note "directory server stopped; removing the sandbox"
echo
echo "demo: done"
