#!/usr/bin/env bash
# The inner half of first_signin_test.sh, run in its private mount namespace:
# installs the packages on the throwaway root, enrols against the development
# directory with the system account backend, and follows directory users who
# have no account from their first look-up to their first sign-in and after.
# Environment: AGENT_DEB, DEVTOOLS_DEB, WORK, HERE.
set -euo pipefail

DATA=/var/lib/Quorvane/OrvexaAgent
UNIT=vantorix-service.service
WANTS=/etc/systemd/system/multi-user.target.wants/$UNIT
# shellcheck source=tests/package/checks.sh
. "$HERE/checks.sh"
die() {
  echo "FAIL: $*"
  for f in "$WORK/agent.log" "$DATA/log/service.log" "$WORK/sshd.log"; do
    [ -f "$f" ] && { echo "--- the end of $f:"; tail -n 30 "$f"; }
  done
  exit 1
}

# shellcheck source=tests/package/throwaway_root.sh
. "$HERE/throwaway_root.sh"
dpkg -i "$AGENT_DEB" "$DEVTOOLS_DEB" >"$WORK/dpkg.log" 2>&1 || die "dpkg -i failed: $(tail -n 5 "$WORK/dpkg.log")"

BIN=/usr/bin
DIRECTORY=$WORK/directory
SANDBOX=$WORK
SCRIPT_NAME=first-signin
AGENT_PID=""
DIRECTORY_PID=""
SSHD_PID=""
# shellcheck source=scripts/lib/agent-run.sh
. "$HERE/../../scripts/lib/agent-run.sh"
cleanup() {
  stop_process "$SSHD_PID" 5
  [ -n "$AGENT_PID" ] && kill -CONT "$AGENT_PID" 2>/dev/null
  stop_agent
  stop_directory
}
trap cleanup EXIT

unset https_proxy HTTPS_PROXY PROGRAMDATA ORVEXA_PIPE_DIR
export SSL_CERT_FILE=$DIRECTORY/ca.pem
HELPERS=$HERE

# --- people ------------------------------------------------------------------
# tester: a local user of this machine who is no directory user; it runs su
# and tries to make accounts it has no right to.
useradd --create-home --uid 43210 tester
declare -A PW
add_directory_user() {  # NAME FULL_NAME PRIVILEGE [KEY:=VALUE...]
  local name=$1 full=$2 privilege=$3
  shift 3
  PW[$name]="pw-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  ORVEXA_TEST_PASSWORD=${PW[$name]} ctl add-user username="$name" display_name="$full" privilege="$privilege" \
    "$@" --password-env ORVEXA_TEST_PASSWORD --print /user/id >/dev/null || die "add-user $name"
}

"$BIN/orvexa-directory" serve --dir "$DIRECTORY" --tenant first-signin >"$WORK/directory.log" 2>&1 &
DIRECTORY_PID=$!
wait_until 15 test -s "$DIRECTORY/server.json" || die "the directory server did not start"
add_directory_user newbie "New Bie" general
add_directory_user boss "Big Boss" administrator uid:=7100 gid:=7100
add_directory_user zero "Zero Uid" general uid:=0 gid:=0
add_directory_user squat "Squat Ter" general uid:=43210 gid:=43210
add_directory_user later "Late Comer" general
add_directory_user sUDO "Case Clash" general

# --- the agent ---------------------------------------------------------------
start_agent() {
  /usr/sbin/vantorix-service >>"$WORK/agent.log" 2>&1 &
  AGENT_PID=$!
}
last_seq() { ctl info --print /last_seq; }
# Enrols the machine with account backend $1 (again, with --force), starts
# the agent (the first start, the reboot, the second start) and has the
# directory approve it.
enrol_and_approve() {
  "$BIN/orvexa-install" --directory "$DIRECTORY" --report-status-period 5 --sync-period 5 \
    --accounts "$1" --force >"$WORK/install.log" 2>&1 ||
    die "orvexa-install --accounts $1 failed: $(tail -n 5 "$WORK/install.log")"
  local seq
  seq=$(last_seq)
  start_agent
  ctl messages channel=systemInfo since:="$seq" wait_ms:=20000 >/dev/null || die "the first start reported nothing"
  stop_agent
  start_agent
  wait_until 20 connected || die "the agent did not connect"
  ctl set-device-status status=approved >/dev/null || die "approval failed"
  wait_until 20 grep -qx approved "$DATA/device_status" || die "the device was not approved"
}
enrol_and_approve system

# --- before the first sign-in --------------------------------------------------
field() { getent passwd "$1" | cut -d: -f"$2"; }
quietly() { "$@" >/dev/null; }
in_range() { [ "$1" -ge 200000 ] && [ "$1" -le 2000199999 ]; }
check "newbie has no local account yet" sh -c '! getent -s files passwd newbie >/dev/null'
entry=$(getent passwd newbie) || entry=""
echo "look-up before the first sign-in: $entry"
newbie_uid=$(echo "$entry" | cut -d: -f3)
check "getent passwd answers newbie through the agent" test -n "$entry"
check "newbie's uid comes from the uid range" in_range "${newbie_uid:-0}"
check "newbie's home and shell" test "$(echo "$entry" | cut -d: -f6-7)" = "/home/newbie:/bin/bash"
check "boss's directory uid is usable" test "$(field boss 3)" = 7100
check "a directory uid 0 is never used" in_range "$(field zero 3)"
check "a uid another account holds is never used" in_range "$(field squat 3)"
check "no account was made by looking up" sh -c '! getent -s files passwd newbie >/dev/null'

user_asks() { ctl messages channel=user contains="$1" | grep -o '"seq"' | wc -l; }
ghost=ghost$RANDOM
for _ in 1 2 3; do getent passwd "$ghost" >/dev/null && fail "$ghost was found"; done
check "an unknown name is asked of the directory once" test "$(user_asks "$ghost")" -le 1
for name in gdm-greeter systemd-ghost _apt-x; do getent passwd "$name" >/dev/null || true; done
check "the system's own names never reach the directory" \
  test "$(( $(user_asks gdm-greeter) + $(user_asks systemd-ghost) + $(user_asks _apt-x) ))" -eq 0
typed="Pw-$RANDOM-typed-as-a-name"
getent passwd "$typed" >/dev/null || true
check "a name the directory does not know never reaches the cache every user reads" \
  sh -c "! grep -aq -- '$typed' /run/vantorix-nss.cache"
check "a name that is the sudo group's in other letters is never answered" sh -c '! getent passwd sUDO'
start=$(now_ms)
getent passwd 1234567 >/dev/null || true
check "an unknown uid is answered at once ($(( $(now_ms) - start )) ms)" test $(( $(now_ms) - start )) -lt 500

# --- the first sign-in through su, on a terminal -----------------------------
su_as_tester() {  # USER COMMAND: su run by tester, typing USER's password
  ORVEXA_TEST_PASSWORD=${PW[$1]} setpriv --reuid=tester --regid=tester --init-groups \
    /usr/bin/python3 "$HELPERS/answer_prompts.py" --timeout 40 su - "$1" -c "$2"
}
seq=$(last_seq)
out=$(su_as_tester newbie 'echo "I am $(id -un) $(id -u) in $(pwd)"') || true
echo "su newbie: $(echo "$out" | tail -n 1)"
check "newbie signs in through su and lands in its new home" \
  grep -q "I am newbie $newbie_uid in /home/newbie" <<<"$out"
check "newbie now has a local account with the uid it was given" \
  test "$(getent -s files passwd newbie | cut -d: -f3)" = "$newbie_uid"
check "newbie's home folder is newbie's" test "$(stat -c %U /home/newbie 2>/dev/null)" = newbie
check "newbie's account has no usable local password" \
  sh -c 'getent shadow newbie | cut -d: -f2 | grep -q "^!"'
# A new connection uploads the activities at once (the uploader rests after
# each upload).
ctl drop >/dev/null
check "the directory received \"user_created\" for newbie" \
  quietly ctl activities contains="newbie has been created on" wait_ms:=30000
out=$(su_as_tester zero 'id -u') || true
check "zero signs in with a uid from the range" in_range "$(getent -s files passwd zero | cut -d: -f3)"

# --- the first sign-in through sshd -------------------------------------------
mkdir -p /run/sshd
ssh-keygen -q -t ed25519 -N "" -f "$WORK/host_key"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$WORK/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $WORK/host_key
UsePAM yes
KbdInteractiveAuthentication yes
PasswordAuthentication no
PubkeyAuthentication no
PermitRootLogin no
PidFile none
LogLevel VERBOSE
EOF
/usr/sbin/sshd -D -e -f "$WORK/sshd_config" >"$WORK/sshd.log" 2>&1 &
SSHD_PID=$!
wait_until 10 /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" || die "sshd did not start"
printf '#!/bin/sh\nprintf "%%s\\n" "$ORVEXA_TEST_PASSWORD"\n' >"$WORK/askpass"
chmod 0755 "$WORK/askpass"
ssh_as() {  # USER COMMAND
  ORVEXA_TEST_PASSWORD=${PW[$1]} SSH_ASKPASS="$WORK/askpass" SSH_ASKPASS_REQUIRE=force DISPLAY=none \
    setsid -w ssh -F /dev/null -p "$port" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o PreferredAuthentications=keyboard-interactive -o NumberOfPasswordPrompts=1 -o LogLevel=ERROR \
    "$1@127.0.0.1" "$2" </dev/null
}
out=$(ssh_as boss 'echo "I am $(id -un) $(id -u) in $(pwd) with $(id -Gn)"' 2>&1) || true
echo "ssh boss: $out"
grep -E "Accepted|session opened|Failed" "$WORK/sshd.log" | sed 's/^/sshd: /' || true
check "boss signs in through sshd with the directory's uid" grep -q "I am boss 7100 in /home/boss" <<<"$out"
check "boss, a directory administrator, is in sudo as id sees it" grep -qw sudo <<<"$out"
check "sudo lets boss run everything" sh -c 'sudo -l -U boss | grep -q "(ALL : ALL) ALL"'
check "boss's home folder is boss's" test "$(stat -c %U /home/boss 2>/dev/null)" = boss

# --- afterwards, the account follows the directory ---------------------------
ctl update-user user=boss privilege=general >/dev/null
check "a demotion takes boss out of sudo" wait_until 30 sh -c '! id -nG boss | grep -qw sudo'
ctl disable-user user=newbie >/dev/null
check "a disabling reaches newbie's expiry" \
  wait_until 30 sh -c 'test -n "$(getent shadow newbie | cut -d: -f8)"'
out=$(su_as_tester newbie 'id -un') || true
check "disabled newbie is refused at sign-in" grep -q "This account is disabled." <<<"$out"
ctl rename-user user=zero new_username=zero2 >/dev/null
check "a rename reaches zero's account" wait_until 30 getent -s files passwd zero2
check "the renamed account keeps its home folder, still its own" \
  test "$(getent passwd zero2 | cut -d: -f6):$(stat -c %U /home/zero 2>/dev/null)" = "/home/zero:zero2"

out=$(su_as_tester sUDO 'id -un') || true
check "sUDO, whom sudo would take for its group, gets no account" sh -c '! getent -s files passwd sUDO >/dev/null'

# --- a local user cannot make accounts ---------------------------------------
ORVEXA_SIGNIN_PASSWORD=${PW[later]} setpriv --reuid=tester --regid=tester --init-groups \
  "$BIN/orvexa-signin" auth later >/dev/null 2>&1 && fail "tester signed later in"
setpriv --reuid=tester --regid=tester --init-groups /usr/bin/python3 - <<'EOF' || fail "tester's request to make an account"
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect("/run/vantorix-service")
s.sendall(b'{"action":"create_account","data":{"username":"later"}}^^2552*1814^^')
answer = s.recv(4096)
sys.exit(1 if b'"success":true' in answer.replace(b" ", b"") else 0)
EOF
check "no account for later was made" sh -c '! getent -s files passwd later >/dev/null'

# --- the agent stopped and hung ----------------------------------------------
kill -STOP "$AGENT_PID"
start=$(now_ms)
getent passwd "hung$RANDOM" >/dev/null && fail "an unknown name was found while the agent hangs"
took=$(( $(now_ms) - start ))
check "with the agent hung, a miss returns within about a second ($took ms)" test "$took" -lt 1500
start=$(now_ms)
getent passwd boss >/dev/null || fail "boss is unknown while the agent hangs"
check "with the agent hung, a known user is answered at once ($(( $(now_ms) - start )) ms)" \
  test $(( $(now_ms) - start )) -lt 300
kill -CONT "$AGENT_PID"
stop_agent
start=$(now_ms)
getent passwd "stopped$RANDOM" >/dev/null && fail "an unknown name was found while the agent is stopped"
check "with the agent stopped, a miss is answered at once ($(( $(now_ms) - start )) ms)" \
  test $(( $(now_ms) - start )) -lt 300
check "with the agent stopped, the accounts it made are there" quietly getent passwd newbie

# --- the account table: accounts served through NSS --------------------------
# The same machine enrolled anew with the table backend: the accounts the
# agent makes are entries of its account table, which only the NSS module
# shows the system.
add_directory_user tabby "Tab By" administrator
enrol_and_approve table
out=$(su_as_tester tabby 'echo "I am $(id -un) in $(pwd) with $(id -Gn)"') || true
echo "su tabby: $(echo "$out" | tail -n 1)"
check "tabby signs in through su and lands in its new home" grep -q "I am tabby in /home/tabby" <<<"$out"
check "tabby is an entry of the account table, marked as the agent's" \
  /usr/bin/python3 -c 'import json,sys; t=json.load(open("/var/lib/local-accounts.json")); sys.exit(0 if any(a["name"]=="tabby" and a.get("directory_user") is True for a in t["accounts"]) else 1)'
check "tabby is no line of /etc/passwd" sh -c '! getent -s files passwd tabby >/dev/null'
check "the NSS module serves tabby from the published cache" quietly env ORVEXA_NSS_CACHE_ONLY=1 getent -s orvexa passwd tabby
check "tabby's shadow entry is locked" test "$(getent -s orvexa shadow tabby | cut -d: -f2)" = '!*'
check "tabby, an administrator, is in sudo as id sees it" sh -c 'id -nG tabby | grep -qw sudo'
check "tabby's home folder is tabby's" test "$(stat -c %U /home/tabby 2>/dev/null)" = tabby
check "no other table account is served" sh -c '! getent -s orvexa passwd vantorixaccount >/dev/null'
ctl disable-user user=tabby >/dev/null
check "a disabling reaches tabby's expiry" \
  wait_until 30 sh -c 'test "$(getent -s orvexa shadow tabby | cut -d: -f8)" = 1'
out=$(su_as_tester tabby 'id -un') || true
check "disabled tabby is refused at sign-in" grep -q "This account is disabled." <<<"$out"
stop_agent
check "with the agent stopped, tabby is still served" quietly env ORVEXA_NSS_CACHE_ONLY=1 getent -s orvexa passwd tabby

end_checks
