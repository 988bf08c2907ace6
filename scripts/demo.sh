#!/usr/bin/env bash
# The agent's main job, end to end, on this machine and on loopback only:
# a development directory server, an installation, the agent itself and the
# sign-in client, all inside a temporary sandbox that is removed at the end;
# one user signs in with a one-time code after the password (the second
# factor, item signin_second_factor "totp").
# A second part, run as root where mount namespaces are available, shows the
# agent keeping this machine's own Linux accounts (account backend "system")
# over private copies of /etc, /home, /var/log and /var/mail.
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

SCRIPT_NAME=demo
# shellcheck source=scripts/lib/agent-run.sh
. "$(dirname "$0")/lib/agent-run.sh"

cleanup() {
  local rc=$?
  stop_agent || true
  stop_directory || true
  end_sandbox ORVEXA_DEMO_KEEP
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

signin() { "$BIN/orvexa-signin" "$@"; }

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

# --- The second part: the machine's own accounts ---------------------------
# It runs in a private mount namespace (the first part starts it there with
# `unshare -m --propagation private`) over copies of /etc, /home, /var/log
# and /var/mail, so the account tools never reach this machine's own files.

SYSTEM_USERS="alice bob carol"
# What the private account files keep of the machine's (with its ids).
KEPT_USERS="root daemon bin sys nobody"
KEPT_GROUPS="root daemon bin sys adm shadow sudo users nogroup utmp mail staff"

# Prints the named kept lines of an account file; the member lists in the
# fields $3 ("4" for group, "3 4" for gshadow) keep only the kept accounts.
kept_lines() {
  awk -F: -v OFS=: -v names="$2" -v fields="${3:-}" -v users="$KEPT_USERS" '
    BEGIN {
      n = split(names, a, " "); for (i = 1; i <= n; i++) keep[a[i]] = 1
      n = split(users, a, " "); for (i = 1; i <= n; i++) user[a[i]] = 1
      nf = split(fields, f, " ")
    }
    $1 in keep {
      for (i = 1; i <= nf; i++) {
        if (f[i] > NF) continue
        m = split($(f[i]), mem, ","); s = ""
        for (j = 1; j <= m; j++) if (mem[j] in user) s = s (s == "" ? "" : ",") mem[j]
        $(f[i]) = s
      }
      print
    }' "$1"
}

# Binds fresh copies over /etc (the machine's, with only root, the usual
# system accounts and groups, and no regular user), /home, /var/log and
# /var/mail, after making sure that this is a namespace of its own from
# which no mount reaches the machine.
enter_private_root() {
  [ -n "${ORVEXA_DEMO_MACHINE_NS:-}" ] && [ "$(readlink /proc/self/ns/mnt)" != "$ORVEXA_DEMO_MACHINE_NS" ] ||
    fail "not in a mount namespace of its own: nothing is changed"
  ! grep -q ' shared:' /proc/self/mountinfo ||
    fail "a mount of this namespace still propagates to the machine: nothing is changed"
  local root="$SANDBOX/root" f
  mkdir "$root"
  cp -a /etc "$root/etc"
  kept_lines /etc/passwd "$KEPT_USERS" >"$root/etc/passwd"
  kept_lines /etc/shadow "$KEPT_USERS" >"$root/etc/shadow"
  kept_lines /etc/group "$KEPT_GROUPS" 4 >"$root/etc/group"
  kept_lines /etc/gshadow "$KEPT_GROUPS" "3 4" >"$root/etc/gshadow"
  chown root:root "$root/etc/passwd" "$root/etc/group"
  chmod 0644 "$root/etc/passwd" "$root/etc/group"
  chown root:shadow "$root/etc/shadow" "$root/etc/gshadow"
  chmod 0640 "$root/etc/shadow" "$root/etc/gshadow"
  rm -f "$root"/etc/{passwd,group,shadow,gshadow,subuid,subgid}- "$root"/etc/*.lock "$root/etc/.pwd.lock"
  for f in subuid subgid; do [ ! -f "$root/etc/$f" ] || : >"$root/etc/$f"; done
  local copy target marker=".orvexa-demo-root-$$"
  for copy in home:/home var-log:/var/log var-mail:/var/mail; do
    target=${copy#*:}
    mkdir "$root/${copy%%:*}"
    chown --reference="$target" "$root/${copy%%:*}"
    chmod --reference="$target" "$root/${copy%%:*}"
  done
  install -m 0664 -o root -g utmp /dev/null "$root/var-log/lastlog"
  install -m 0644 -o root -g root /dev/null "$root/var-log/faillog"
  for copy in etc:/etc home:/home var-log:/var/log var-mail:/var/mail; do
    target=${copy#*:}
    mount --bind "$root/${copy%%:*}" "$target"
    touch "$root/${copy%%:*}/$marker"
    [ -e "$target/$marker" ] || fail "$target does not show its private copy"
    rm -f "$root/${copy%%:*}/$marker"
  done
}

show_linux_accounts() {
  local u
  for u in $SYSTEM_USERS; do
    note "$(getent passwd "$u")"
    note "   $(id "$u")"
  done
}

linux_synchronized() {
  [ "$(getent passwd alice | cut -d: -f5)" = "Alice Doe" ] &&
    [ "$(getent passwd bob | cut -d: -f5)" = "Bob Builder" ] &&
    [ "$(getent passwd carol | cut -d: -f5)" = "Carol Jones" ]
}

system_part() {
  say "A private copy of this machine's account database"
  enter_private_root
  note "/etc, /home, /var/log and /var/mail show copies in $SANDBOX/root (this namespace only)"

  say "Linux accounts made with useradd before the agent runs"
  local u
  for u in $SYSTEM_USERS; do useradd -m "$u"; done
  show_linux_accounts

  say "The directory server, its users, and an installation with --accounts system"
  "$BIN/orvexa-directory" serve --dir "$DIRECTORY" --tenant demo-tenant >"$SANDBOX/directory.log" 2>&1 &
  DIRECTORY_PID=$!
  wait_until 15 test -s "$DIRECTORY/server.json" || fail "the directory server did not start"
  ORVEXA_DEMO_PASSWORD="$PASSWORD" ctl add-user username=alice display_name="Alice Doe" privilege=general --password-env ORVEXA_DEMO_PASSWORD --print /user/id >/dev/null
  ORVEXA_DEMO_PASSWORD="$PASSWORD" ctl add-user username=bob display_name="Bob Builder" privilege=administrator --password-env ORVEXA_DEMO_PASSWORD --print /user/id >/dev/null
  ORVEXA_DEMO_PASSWORD="$PASSWORD" ctl add-user username=carol display_name="Carol Jones" privilege=general --password-env ORVEXA_DEMO_PASSWORD --print /user/id >/dev/null
  ORVEXA_DEMO_PASSWORD="$PASSWORD" ctl add-user username=erin display_name="Erin First" privilege=administrator --password-env ORVEXA_DEMO_PASSWORD --print /user/id >/dev/null
  note "directory users: alice (general), bob (administrator), carol (general), erin (administrator, no Linux account)"
  "$BIN/orvexa-install" --directory "$DIRECTORY" --report-status-period 5 --sync-period 5 \
    --accounts system | sed 's/^/   /'
  note "account_backend: $(cat "$DATA/account_backend"); the agent's service account: $(getent passwd vantorixaccount)"

  say "The agent with the system account backend: first start, approval"
  local seq
  seq=$(last_seq)
  start_agent
  wait_message deviceStatus "$seq"
  wait_until 15 agent_connected || fail "the agent did not finish its start-up exchange"
  ctl set-device-status status=approved --print /notified | sed 's/^/   notifyDevice: /'
  wait_until 20 linux_synchronized || fail "the Linux accounts were not synchronized"
  note "device status: $(cat "$DATA/device_status"); the Linux accounts after the synchronization:"
  show_linux_accounts

  say "Alice signs in to Linux through PAM: pam_orvexa.so before pam_unix"
  local module="$BIN/../lib/security/pam_orvexa.so"
  if [ ! -f "$module" ] || ! command -v pamtester >/dev/null; then
    note "skipped: $module or pamtester is missing"
  else
    # A service of its own in the private /etc/pam.d, stacked the way the
    # pam-auth-update profile (packaging/pam-configs/orvexa) stacks it.
    cat >/etc/pam.d/orvexa-demo <<EOF
auth     [success=2 default=ignore]  $module socket=$ORVEXA_PIPE_DIR/vantorix-service
auth     [success=1 default=ignore]  pam_unix.so nullok try_first_pass
auth     requisite                   pam_deny.so
auth     required                    pam_permit.so
account  [success=2 new_authtok_reqd=done default=ignore]  $module
account  [success=1 new_authtok_reqd=done default=ignore]  pam_unix.so
account  requisite                   pam_deny.so
account  required                    pam_permit.so
EOF
    printf '%s\n' "$PASSWORD" | pamtester -v orvexa-demo alice authenticate acct_mgmt 2>&1 | sed 's/^/   /' ||
      fail "alice could not sign in through PAM"
    if printf 'not-her-password\n' | pamtester orvexa-demo alice authenticate >/dev/null 2>&1; then
      fail "a wrong password signed alice in"
    fi
    note "a wrong password is refused"
    ctl drop --print /dropped >/dev/null
    wait_activity "alice has failed to sign in to"
    ctl activities contains="in to" --print /activities/*/event | sed 's/^/   /'

    say "Erin, a directory user with no Linux account, signs in for the first time"
    note "before: $(getent passwd erin || echo 'no account named erin')"
    printf '%s\n' "$PASSWORD" | pamtester -v orvexa-demo erin authenticate acct_mgmt 2>&1 | sed 's/^/   /' ||
      fail "erin could not sign in through PAM"
    getent passwd erin >/dev/null || fail "erin's first sign-in made no account"
    note "after:  $(getent passwd erin)"
    note "        $(id erin)"
    note "        password field: $(getent shadow erin | cut -d: -f2 | cut -c1) (locked: the password stays in the directory)"
    ctl drop --print /dropped >/dev/null
    wait_activity "erin has been created on"
    ctl activities contains="has been created on" --print /activities/*/event | sed 's/^/   /'
  fi

  say "Stopping the second part"
  stop_agent
  kill -TERM "$DIRECTORY_PID"
  wait "$DIRECTORY_PID" || true
  DIRECTORY_PID=""
  note "agent and directory server stopped; the private copies go with the namespace"
}

if [ "${ORVEXA_DEMO_PART:-}" = system ]; then
  system_part
  exit 0
fi

say "A development directory server on 127.0.0.1"
"$BIN/orvexa-directory" serve --dir "$DIRECTORY" --tenant demo-tenant >"$SANDBOX/directory.log" 2>&1 &
DIRECTORY_PID=$!
wait_until 15 test -s "$DIRECTORY/server.json" || fail "the directory server did not start"
note "serving wss://$(ctl info --print /domain)/ws/v1/websocket for tenant $(ctl info --print /tenant)"
note "its test CA is trusted through SSL_CERT_FILE=$SSL_CERT_FILE"

say "Directory users (with SRP verifiers made from their passwords)"
# Alice has a key for one-time codes (a fresh one, made by the directory);
# its URI is what an authenticator app takes, shown here without the key.
OTPAUTH_URI=$(ORVEXA_DEMO_PASSWORD="$PASSWORD" ctl add-user username=alice display_name="Alice Doe" privilege=general totp_key=new --password-env ORVEXA_DEMO_PASSWORD --print /otpauth_uri)
ORVEXA_DEMO_PASSWORD="$PASSWORD" ctl add-user username=bob display_name="Bob Builder" privilege=administrator --password-env ORVEXA_DEMO_PASSWORD --print /user/id >/dev/null
ORVEXA_DEMO_PASSWORD="$PASSWORD" ctl add-user username=carol display_name="Carol Jones" privilege=general --password-env ORVEXA_DEMO_PASSWORD --print /user/id >/dev/null
ORVEXA_DEMO_PASSWORD="$PASSWORD" ctl add-user username=dave display_name="Dave Smith" privilege=general --password-env ORVEXA_DEMO_PASSWORD --print /user/id >/dev/null
note "alice (general, with a one-time code key), bob (administrator), carol (general), dave (general)"
note "alice's key for an authenticator app: $(printf '%s' "$OTPAUTH_URI" | sed 's/secret=[A-Z2-7]*/secret=<not shown>/')"
unset OTPAUTH_URI

say "Installing the agent's files and enrolling this machine (sign-ins with a key need a code)"
"$BIN/orvexa-install" --directory "$DIRECTORY" --report-status-period 5 --sync-period 5 \
  --second-factor totp \
  --local-user alice --local-user bob --local-user carol --local-user dave \
  --session carol | sed 's/^/   /'
note "device status: $(cat "$DATA/device_status"); the directory has it as $(ctl info --print /devices/0/status)"
note "signin_second_factor: $(cat "$DATA/signin_second_factor")"
note "the local account table before the agent ran:"
show_accounts

say "First start: master key, verifier store, device status"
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

say "Bob, who has no one-time code key, signs in with his password alone"
ORVEXA_SIGNIN_PASSWORD="$PASSWORD" signin auth bob </dev/null 2>"$SANDBOX/signin.err" ||
  fail "bob could not sign in: $(cat "$SANDBOX/signin.err")"
note "$(cat "$SANDBOX/signin.err")"

say "Alice signs in with her password and a one-time code, and receives the random key"
if ORVEXA_SIGNIN_PASSWORD="$PASSWORD" signin get-random-key alice </dev/null >/dev/null 2>"$SANDBOX/signin.err"; then
  fail "alice signed in without a code"
fi
note "without a code: $(cat "$SANDBOX/signin.err")"
# The code an authenticator app shows now; the development directory tells it.
ORVEXA_DEMO_CODE=$(ctl totp-code user=alice --print /code)
export ORVEXA_DEMO_CODE
KEY=$(ORVEXA_SIGNIN_PASSWORD="$PASSWORD" signin --code-env ORVEXA_DEMO_CODE get-random-key alice 2>"$SANDBOX/signin.err") ||
  fail "alice could not sign in with her code: $(cat "$SANDBOX/signin.err")"
note "with the code of \`orvexa-directory ctl totp-code user=alice\`: $(cat "$SANDBOX/signin.err")"
note "random key received: $(printf '%s' "$KEY" | base64 -d | wc -c) bytes"
unset KEY
signin add-activity user_login_succeeded alice "$HOST" >/dev/null
note "the sign-in component recorded the sign-in activity"
# A code is accepted once: the same code again is refused.
if ORVEXA_SIGNIN_PASSWORD="$PASSWORD" signin --code-env ORVEXA_DEMO_CODE auth alice >/dev/null 2>"$SANDBOX/signin.err"; then
  fail "a code was accepted twice"
fi
note "the same code once more: $(cat "$SANDBOX/signin.err")"
unset ORVEXA_DEMO_CODE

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

say "Second part: this machine's own accounts (account backend \"system\")"
if [ "$(id -u)" -ne 0 ]; then
  note "skipped: it makes Linux accounts with useradd, which needs root (run make demo as root)"
elif ! unshare -m --propagation private true 2>/dev/null; then
  note "skipped: no private mount namespace here (unshare -m failed), and this machine's own accounts stay untouched"
else
  ORVEXA_DEMO_PART=system ORVEXA_DEMO_MACHINE_NS="$(readlink /proc/self/ns/mnt)" \
    unshare -m --propagation private bash "${BASH_SOURCE[0]}" "$BIN" ||
    fail "the second part failed"
fi
echo
echo "demo: done"
