#!/usr/bin/env bash
# The inner half of package_test.sh, run in its private mount namespace:
# makes the throwaway root, then installs, upgrades, removes and purges.
# Environment: AGENT_DEB, DEVTOOLS_DEB, UPGRADE_DEB, WORK.
set -euo pipefail

DATA=/var/lib/Quorvane/OrvexaAgent
UNIT=vantorix-service.service
WANTS=/etc/systemd/system/multi-user.target.wants/$UNIT
# shellcheck source=tests/package/checks.sh
. "$(dirname "$0")/checks.sh"
mode_is() {  # mode_is PATH MODE
  [ -e "$1" ] && [ "$(stat -c %a "$1")" = "$2" ] && [ "$(stat -c %U:%G "$1")" = root:root ]
}
deb_version() { dpkg-deb -f "$1" Version; }
# Whether the account's local password is locked (the hash itself is never
# printed).
password_locked() {
  case "$(getent shadow "$1" | cut -d: -f2)" in
    '!'*) return 0 ;;
    *) return 1 ;;
  esac
}
password_usable() { getent shadow "$1" >/dev/null && ! password_locked "$1"; }

# --- the throwaway root ------------------------------------------------------
# shellcheck source=tests/package/throwaway_root.sh
. "$(dirname "$0")/throwaway_root.sh"
called() { grep -qE -- "$1" "$calls" 2>/dev/null; }
reset_calls() { : >"$calls"; }
show_calls() { echo "systemctl calls: $(paste -sd ';' "$calls" 2>/dev/null)"; }

v1=$(deb_version "$AGENT_DEB")
v2=$(deb_version "$UPGRADE_DEB")
echo "== install $v1"
check "the later build has a higher version ($v1 < $v2)" dpkg --compare-versions "$v1" lt "$v2"
reset_calls
dpkg -i "$AGENT_DEB" "$DEVTOOLS_DEB"
show_calls

for f in /usr/sbin/vantorix-service /usr/bin/orvexactl /usr/bin/orvexa-directory \
         /usr/bin/orvexa-install /usr/bin/orvexa-signin /usr/lib/orvexa-agent/nsswitch-orvexa; do
  check "$f 0755 root" mode_is "$f" 755
done
for f in /lib/x86_64-linux-gnu/security/pam_orvexa.so /lib/x86_64-linux-gnu/libnss_orvexa.so.2 \
         /usr/share/pam-configs/orvexa /lib/systemd/system/$UNIT /lib/systemd/system/vantorix-service.path \
         /usr/share/man/man8/vantorix-service.8.gz \
         /usr/share/man/man8/orvexactl.8.gz /usr/share/man/man8/pam_orvexa.8.gz \
         /usr/share/man/man1/orvexa-directory.1.gz /usr/share/man/man1/orvexa-install.1.gz \
         /usr/share/man/man1/orvexa-signin.1.gz; do
  check "$f 0644 root" mode_is "$f" 644
done
check "$DATA 0700 root" mode_is "$DATA" 700
check "vantorix-service --version says $v1" \
  test "$(/usr/sbin/vantorix-service --version)" = "vantorix-service $v1"
check "orvexactl --help runs" sh -c '/usr/bin/orvexactl --help >/dev/null'
check "orvexactl status: no installation yet (exit 2)" \
  sh -c '/usr/bin/orvexactl status >/dev/null 2>&1; [ $? -eq 2 ]'
check "the PAM stack holds pam_orvexa" grep -q pam_orvexa.so /etc/pam.d/common-auth
check "the PAM stack keeps pam_unix" grep -q pam_unix.so /etc/pam.d/common-auth
check "the PAM stack makes home folders at the first session" grep -q pam_mkhomedir.so /etc/pam.d/common-session
for db in passwd group shadow; do
  check "nsswitch.conf names orvexa right after files for $db" \
    grep -qE "^$db:[[:space:]]+files orvexa([[:space:]]|\$)" /etc/nsswitch.conf
done
check "the unit is enabled" test -L "$WANTS"
check "the unit waits for the enrolment" \
  grep -q "^ConditionPathExists=$DATA/private.key" /lib/systemd/system/$UNIT
check "the path unit that starts it on enrolment is enabled" \
  test -L /etc/systemd/system/paths.target.wants/vantorix-service.path
check "systemd-analyze verifies both units" \
  systemd-analyze verify /lib/systemd/system/$UNIT /lib/systemd/system/vantorix-service.path
check "the install started the path unit and asked for the agent (skipped until enrolled)" \
  called "^--quiet --system start vantorix-service.path $UNIT"

# What an enrolment and a running agent leave in the data folder.
echo "enrolled" >"$DATA/device_signature"
mkdir -p "$DATA/log"
# Local accounts the agent took in for directory users, their passwords
# locked and recorded ("kept", and "renamed" under its name of then), and
# one an administrator locked, which is none of the agent's business.
for name in kept renamed other; do
  useradd --no-create-home "$name"
  echo "$name:local password" | chpasswd
  usermod --lock "$name"
done
{
  echo "$(id -u kept) kept"
  echo "$(id -u renamed) renamed"
  echo "59999 gone"
  echo "garbage"
} >"$DATA/locked_accounts"
chmod 0600 "$DATA/locked_accounts"
usermod --login renamed.now renamed

echo "== upgrade to $v2"
reset_calls
dpkg -i "$UPGRADE_DEB"
show_calls
check "dpkg knows $v2" test "$(dpkg-query -W -f='${Version}' orvexa-agent)" = "$v2"
check "vantorix-service --version says $v2" \
  test "$(/usr/sbin/vantorix-service --version)" = "vantorix-service $v2"
check "the upgrade restarted the agent" called "^--quiet --system restart .*$UNIT"
check "the upgrade kept the data folder" test -f "$DATA/device_signature"
check "the upgrade kept the data folder's mode" mode_is "$DATA" 700
check "the PAM stack still holds pam_orvexa" grep -q pam_orvexa.so /etc/pam.d/common-auth
check "the upgrade leaves the kept accounts' passwords locked" password_locked kept
check "the upgrade keeps the record of the locked passwords" test -f "$DATA/locked_accounts"

echo "== remove"
reset_calls
dpkg -r orvexa-agent
show_calls
check "the removal stopped the agent and its path unit" called "stop vantorix-service.path $UNIT"
for f in /usr/sbin/vantorix-service /usr/bin/orvexactl /lib/x86_64-linux-gnu/security/pam_orvexa.so \
         /lib/x86_64-linux-gnu/libnss_orvexa.so.2 /usr/share/pam-configs/orvexa /lib/systemd/system/$UNIT; do
  check "$f is gone" test ! -e "$f"
done
check "the PAM stack no longer names pam_orvexa" sh -c '! grep -q pam_orvexa /etc/pam.d/common-*'
check "nsswitch.conf no longer names orvexa" sh -c '! grep -qw orvexa /etc/nsswitch.conf'
check "nsswitch.conf keeps files" grep -qE '^passwd:[[:space:]]+files' /etc/nsswitch.conf
check "the PAM stack keeps pam_unix" grep -q pam_unix.so /etc/pam.d/common-auth
check "the removal left the data folder" test -f "$DATA/device_signature"
check "the removal gave the kept account its password back" password_usable kept
check "the removal found the renamed account by its uid" password_usable renamed.now
check "the removal left the administrator's lock alone" password_locked other
check "the removal deleted the record of the locked passwords" test ! -e "$DATA/locked_accounts"
check "the development tools stay" test -x /usr/bin/orvexa-directory

echo "== purge"
dpkg -P orvexa-agent
check "the purge removed the data folder" test ! -e "$DATA"
check "the purge removed the unit's links" test ! -e "$WANTS"
check "the purge removed the path unit's link" test ! -e /etc/systemd/system/paths.target.wants/vantorix-service.path
check "pam-auth-update forgot the profile" sh -c '! grep -qs orvexa /var/lib/pam/seen'
check "dpkg forgot the package" sh -c '! dpkg -s orvexa-agent >/dev/null 2>&1'
dpkg -P orvexa-devtools
check "the development tools are gone" test ! -e /usr/bin/orvexa-directory

end_checks
