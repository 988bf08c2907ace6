#!/usr/bin/env bash
# The inner half of systemd_test.sh, run as root inside the booted container:
# the README's "Installing" steps as an administrator types them, then the
# agent's life under systemd. The test's files are in /opt/orvexa-test.
set -euo pipefail

T=/opt/orvexa-test
DATA=/var/lib/Quorvane/OrvexaAgent
DIR=/srv/orvexa
UNIT=vantorix-service.service
export DEBIAN_FRONTEND=noninteractive
# shellcheck source=tests/package/checks.sh
. "$T/checks.sh"

wait_until() {  # SECONDS COMMAND...: until the command succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}
die() {
  echo "FAIL: $*"
  echo "--- orvexactl status:"; orvexactl status 2>&1 || true
  echo "--- the end of the agent's log:"; tail -n 40 "$DATA/log/service.log" 2>/dev/null || true
  echo "--- the end of the journal:"; journalctl --no-pager -n 40 2>/dev/null || true
  exit 1
}
ctl() { orvexa-directory ctl --dir "$DIR" "$@"; }
quietly() { "$@" >/dev/null 2>&1; }
healthy() { orvexactl status >/dev/null 2>&1; }
installed_version() { dpkg-query -W -f='${Version}' orvexa-agent 2>/dev/null; }
version_is() { [ "$(installed_version)" = "$1" ]; }
main_pid() { systemctl show -P MainPID "$UNIT"; }
agent_log() { cat "$DATA/log/service.log" 2>/dev/null; }
exposure() { systemd-analyze security --no-pager "$UNIT" | sed -n 's/.*Overall exposure level for [^:]*: //p'; }

v1=$(dpkg-deb -f "$(echo $T/packages/orvexa-agent_*.deb)" Version)
v2=$(dpkg-deb -f "$(echo $T/upgrade/orvexa-agent_*.deb)" Version)
v3=$(dpkg-deb -f "$(echo $T/selfupdate/orvexa-agent_*.deb)" Version)
echo "in the container: $(systemctl --version | head -n 1), PID 1 is $(cat /proc/1/comm)"

# --- README: Installing ------------------------------------------------------
echo "== apt-get install orvexa-agent $v1 and orvexa-devtools"
cd "$T"
apt-get install -y ./packages/orvexa-agent_*.deb ./packages/orvexa-devtools_*.deb >"$T/apt.log" 2>&1 ||
  die "apt-get install failed: $(tail -n 5 "$T/apt.log")"
check "the unit is enabled" quietly systemctl is-enabled "$UNIT"
check "the path unit waits for the enrolment" quietly systemctl is-active vantorix-service.path
check "the agent does not run before the enrolment" sh -c "! systemctl is-active --quiet $UNIT"
echo "systemd-analyze security: $(exposure)"

echo "== the development directory and the enrolment"
mkdir -p "$DIR"
systemd-run --unit=orvexa-directory --property=Type=notify \
  orvexa-directory serve --dir "$DIR" --tenant acme || die "the directory did not start"
mkdir -p /etc/systemd/system/vantorix-service.service.d
printf '[Service]\nEnvironment=SSL_CERT_FILE=/srv/orvexa/ca.pem\n' |
  tee /etc/systemd/system/vantorix-service.service.d/development-ca.conf >/dev/null
systemctl daemon-reload
orvexa-install --directory "$DIR" --accounts system | tee "$T/install.log" || die "orvexa-install failed"
ctl set-device-status status=approved >/dev/null || die "the approval failed"
wait_until 60 healthy || die "the agent did not become healthy"
echo "\$ orvexactl status"
orvexactl status | sed 's/^/  /'
echo "\$ SSL_CERT_FILE=/srv/orvexa/ca.pem orvexactl doctor"
doctor_rc=0
SSL_CERT_FILE=/srv/orvexa/ca.pem orvexactl doctor >"$T/doctor.log" 2>&1 || doctor_rc=$?
sed 's/^/  /' "$T/doctor.log"
check "the agent runs under systemd" quietly systemctl is-active "$UNIT"
check "orvexactl status: healthy (approved, master key ready, connected)" healthy
check "orvexactl doctor finds nothing wrong" test "$doctor_rc" -eq 0
check "the device is approved" grep -qx approved "$DATA/device_status"
check "the agent locked its secrets in memory" sh -c "! grep -q 'locking memory' $DATA/log/service.log"
check "the agent runs without new privileges" \
  test "$(grep NoNewPrivs "/proc/$(main_pid)/status" | awk '{print $2}')" = 1

# --- directory users sign in -------------------------------------------------
declare -A PW
add_directory_user() {  # NAME FULL_NAME PRIVILEGE [KEY:=VALUE...]
  local name=$1 full=$2 privilege=$3
  shift 3
  PW[$name]="pw-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  ORVEXA_TEST_PASSWORD=${PW[$name]} ctl add-user username="$name" display_name="$full" \
    privilege="$privilege" "$@" --password-env ORVEXA_TEST_PASSWORD >/dev/null || die "add-user $name"
}
add_directory_user alice "Alice Doe" general
add_directory_user boss "Big Boss" administrator uid:=7100 gid:=7100
useradd --create-home tester
su_as_tester() {  # USER COMMAND: su on a terminal, run by tester, typing USER's password
  ORVEXA_TEST_PASSWORD=${PW[$1]} setpriv --reuid=tester --regid=tester --init-groups \
    python3 "$T/answer_prompts.py" --timeout 40 su - "$1" -c "$2"
}
out=$(su_as_tester alice 'echo "I am $(id -un) in $(pwd)"') || true
echo "su alice: $(echo "$out" | tail -n 1)"
check "alice, who had no account, signs in through su and lands in her new home" \
  grep -q "I am alice in /home/alice" <<<"$out"
check "alice's home folder is hers" test "$(stat -c %U /home/alice 2>/dev/null)" = alice

printf 'KbdInteractiveAuthentication yes\n' >/etc/ssh/sshd_config.d/orvexa.conf
systemctl restart ssh
# ssh asks the askpass program for each prompt, the prompt's text its
# argument: the code at the code's prompt, else the password.
cat >"$T/askpass" <<'EOF'
#!/bin/sh
case "$1" in
  *"Verification code"*) printf '%s\n' "$ORVEXA_TEST_CODE" ;;
  *) printf '%s\n' "$ORVEXA_TEST_PASSWORD" ;;
esac
EOF
chmod 0755 "$T/askpass"
ssh_as() {  # USER COMMAND (ORVEXA_TEST_CODE: the one-time code, when asked)
  ORVEXA_TEST_PASSWORD=${PW[$1]} SSH_ASKPASS="$T/askpass" SSH_ASKPASS_REQUIRE=force DISPLAY=none \
    setsid -w ssh -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o PreferredAuthentications=keyboard-interactive -o NumberOfPasswordPrompts=1 -o LogLevel=ERROR \
    "$1@127.0.0.1" "$2" </dev/null
}
wait_until 10 quietly python3 -c "import socket; socket.create_connection(('127.0.0.1', 22), 1)" ||
  die "sshd does not listen"
out=$(ssh_as boss 'echo "I am $(id -un) $(id -u) in $(pwd) with $(id -Gn)"' 2>&1) || true
echo "ssh boss: $out"
check "boss signs in through sshd with the directory's uid" grep -q "I am boss 7100 in /home/boss" <<<"$out"
check "boss, a directory administrator, is in sudo" grep -qw sudo <<<"$out"
check "logind registered boss's session" sh -c "journalctl --no-pager -u systemd-logind | grep -q 'New session .* of user boss'"

# --- the directory restarts: same port, same CA -------------------------------
port=$(ctl info --print /port)
ca=$(sha256sum "$DIR/ca.pem")
systemctl stop orvexa-directory
systemd-run --unit=orvexa-directory --property=Type=notify \
  orvexa-directory serve --dir "$DIR" --tenant acme >/dev/null || die "the directory did not start again"
check "the restarted directory serves the same port" test "$(ctl info --print /port)" = "$port"
check "the restarted directory keeps its CA" test "$(sha256sum "$DIR/ca.pem")" = "$ca"
check "the agent connects to the restarted directory" \
  wait_until 60 sh -c "[ \"\$(orvexa-directory ctl --dir $DIR info --print /connections)\" -ge 1 ]"
wait_until 30 healthy || die "the agent did not become healthy after the directory's restart"

# --- a second factor from the directory's key, online and offline ----------
uri=$(ctl update-user user=boss totp_key=new --print /otpauth_uri) || die "no key for boss"
echo "boss's key for a phone app: ${uri%%secret=*}secret=<not shown>&${uri#*secret=*&}"
printf 'totp\n' >"$DATA/signin_second_factor"
chmod 0600 "$DATA/signin_second_factor"
systemctl restart "$UNIT"
wait_until 60 healthy || die "the agent did not become healthy with a second factor"
check "orvexactl status shows the second factor" sh -c "orvexactl status | grep -q '^Second factor: *totp'"
ssh_with_code() {  # CODE COMMAND: boss over ssh, typing the password and CODE
  ORVEXA_TEST_CODE=$1 ssh_as boss "$2" 2>&1
}
code=$(ctl totp-code user=boss --print /code)
out=$(ssh_with_code "$code" 'echo "I am $(id -un), online"') || true
echo "ssh boss with a code: $out"
check "boss signs in over ssh with the password and the code" grep -q "I am boss, online" <<<"$out"
out=$(ssh_with_code "$code" 'echo "I am $(id -un)"') || true
echo "ssh boss with the same code again: $out"
check "the same code a second time is refused" bash -c '! grep -q "^I am boss" <<<"$1"' _ "$out"
out=$(ssh_with_code 000000 'echo "I am $(id -un)"') || true
check "a wrong code is refused" bash -c '! grep -q "^I am boss" <<<"$1"' _ "$out"
journalctl --no-pager -u ssh | grep -E "Accepted|Failed|authenticating user" | tail -n 3 | sed 's/^/  sshd: /'
ctl drop >/dev/null  # a new connection uploads the activities at once
check "the directory received the refused codes as failed sign-ins" \
  quietly ctl activities contains="boss has failed to sign in" wait_ms:=30000
# The code of the next step, taken before the directory goes away.
next=$(ctl totp-code user=boss unix_time:=$(( $(date +%s) + 30 )) --print /code)
systemctl stop orvexa-directory
out=$(ssh_with_code "$next" 'echo "I am $(id -un), offline"') || true
echo "ssh boss with a code, the directory stopped: $out"
check "offline, boss signs in with a code from the stored key" grep -q "I am boss, offline" <<<"$out"
check "no code reached the agent's log" sh -c "! grep -q -e '$code' -e '$next' $DATA/log/service.log"
systemd-run --unit=orvexa-directory --property=Type=notify \
  orvexa-directory serve --dir "$DIR" --tenant acme >/dev/null || die "the directory did not start again"
wait_until 60 healthy || die "the agent did not reconnect"

# --- an upgrade with apt-get ---------------------------------------------------
echo "== apt-get install orvexa-agent $v2"
pid=$(main_pid)
apt-get install -y ./upgrade/orvexa-agent_*.deb >"$T/apt.log" 2>&1 || die "the upgrade failed: $(tail -n 5 "$T/apt.log")"
check "dpkg knows $v2" version_is "$v2"
check "the upgrade restarted the agent" test "$(main_pid)" != "$pid"
check "the upgraded agent becomes healthy" wait_until 60 healthy

# --- the self-update -----------------------------------------------------------
echo "== the self-update to $v3, announced by the directory"
deb3=$(echo $T/selfupdate/orvexa-agent_*.deb)
before=$(agent_log | wc -l)
ctl offer-upgrade package="$deb3" url=http://127.0.0.1:1/agent.deb >/dev/null || die "offer-upgrade failed"
check "an http package address is refused" \
  wait_until 30 sh -c "tail -n +$((before + 1)) $DATA/log/service.log | grep -q \"its scheme is 'http', only https is fetched\""
ctl offer-upgrade package="$deb3" checksum=00000000000000000000000000000000 >/dev/null || die "offer-upgrade failed"
check "a package that fails its digest is refused" \
  wait_until 60 sh -c "tail -n +$((before + 1)) $DATA/log/service.log | grep -q 'file checksum not match'"
check "and deleted" sh -c "[ -z \"\$(ls -A $DATA/installers 2>/dev/null)\" ]"
check "the agent did not stop for them" version_is "$v2"
ctl offer-upgrade package="$deb3" >/dev/null || die "offer-upgrade failed"
# The installer's unit ends once dpkg is done (the agent restarted).
upgrading() { [ -n "$(systemctl list-units --no-legend --state=active,activating 'orvexa-agent-upgrade-*')" ]; }
check "the self-update installed $v3" wait_until 180 sh -c "$(declare -f upgrading version_is installed_version); version_is $v3 && ! upgrading"
check "the self-updated agent becomes healthy" wait_until 60 healthy
echo "the agent's log of the self-update:"
agent_log | grep -E "deviceUpgrade from|md5|download from|refus|RunInstaller|installer started" |
  tail -n 12 | sed 's/^/  /' || true
echo "the journal of the self-update:"
journalctl --no-pager -o short-monotonic | grep -E "orvexa-agent-upgrade|left-over|vantorix-service" |
  tail -n 20 | sed 's/^/  /' || true
check "dpkg ran in a transient unit of its own" \
  sh -c "journalctl --no-pager -o cat | grep -q 'orvexa-agent-upgrade-'"
check "systemd found no left-over process in the agent's unit" \
  sh -c "! journalctl --no-pager | grep -q 'Found left-over process'"
out=$(su_as_tester alice 'id -un') || true
check "alice signs in after the self-update" grep -qx alice <<<"$(echo "$out" | tail -n 1 | tr -d '\r')"

# --- remove and purge ----------------------------------------------------------
echo "== apt-get remove orvexa-agent"
apt-get remove -y orvexa-agent >"$T/apt.log" 2>&1 || die "the removal failed: $(tail -n 5 "$T/apt.log")"
check "the removal stopped the agent" sh -c "! systemctl is-active --quiet $UNIT"
check "the PAM stack no longer names pam_orvexa" sh -c '! grep -q pam_orvexa /etc/pam.d/common-*'
check "nsswitch.conf no longer names orvexa" sh -c '! grep -qw orvexa /etc/nsswitch.conf'
echo "== apt-get purge orvexa-agent"
apt-get purge -y orvexa-agent 2>&1 | tee "$T/apt.log" | grep -E '^orvexa-agent:' | sed 's/^/  /' || true
check "the purge removed the data folder" test ! -e "$DATA"
check "the purge removed the service account the enrolment made" sh -c '! getent passwd vantorixaccount'
check "the purge removed the TrustedPeople folder" test ! -e /var/lib/TrustedPeople
check "the purge left the accounts of directory users" quietly getent passwd alice
check "and their home folders" test -d /home/alice
check "the purge left the local user" quietly getent passwd tester
check "dpkg forgot the package" sh -c '! dpkg -s orvexa-agent >/dev/null 2>&1'

end_checks
