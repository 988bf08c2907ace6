#!/usr/bin/env bash
# The administrator's path on Debian 12 booted with a real systemd: the
# README's "Installing" steps, run literally in a systemd-nspawn container
# (systemd as PID 1) on a copy of a root that debootstrap made once and the
# next runs reuse. Install, enrolment with the development directory, the
# agent approved and connected, status and doctor, directory users signing in
# through su on a terminal and through sshd, a restart of the directory, an
# upgrade with apt-get, the self-update of a build the directory announces,
# remove and purge; the unit's sandbox under systemd-analyze security.
#
#   systemd_test.sh PACKAGES_DIR UPGRADE_DIR SELFUPDATE_DIR CACHE_DIR
#
# PACKAGES_DIR holds orvexa-agent and orvexa-devtools of one version,
# UPGRADE_DIR and SELFUPDATE_DIR orvexa-agent of two later builds
# (`make test-packages` makes all three). CACHE_DIR keeps the root.
# Exits 77 (skipped), saying why, where a container cannot run here.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/package/container.sh
. "$HERE/container.sh"

if [ $# -ne 4 ]; then
  echo "usage: $0 PACKAGES_DIR UPGRADE_DIR SELFUPDATE_DIR CACHE_DIR" >&2
  exit 2
fi
why=$(container_unavailable)
if [ -n "$why" ]; then
  echo "SKIP: the systemd test cannot boot a container here: $why"
  exit 77
fi
# shellcheck source=tests/package/checks.sh
. "$HERE/checks.sh"
agent=$(one "$1/orvexa-agent_*_amd64.deb")
devtools=$(one "$1/orvexa-devtools_*_amd64.deb")
upgrade=$(one "$2/orvexa-agent_*_amd64.deb")
selfupdate=$(one "$3/orvexa-agent_*_amd64.deb")

rc=0
make_root "$4" || rc=$?
[ "$rc" -eq 0 ] || exit "$rc"

# A run that was killed (a time-out) left its copy behind: copies older than
# the test's own time limit are gone with their containers.
find /var/tmp -maxdepth 1 -name 'orvexa-systemd-test.*' -type d -mmin +30 -exec rm -rf {} + 2>/dev/null || true
work=$(mktemp -d /var/tmp/orvexa-systemd-test.XXXXXX)
cleanup() {
  stop_container
  rm -rf "$work"
}
trap cleanup EXIT
echo "copying the root"
cp -a "$4/root" "$work/root"
# The test's files, where the steps find them (/opt/orvexa-test inside).
mkdir -p "$work/root/opt/orvexa-test/packages" "$work/root/opt/orvexa-test/upgrade" "$work/root/opt/orvexa-test/selfupdate"
cp "$agent" "$devtools" "$work/root/opt/orvexa-test/packages/"
cp "$upgrade" "$work/root/opt/orvexa-test/upgrade/"
cp "$selfupdate" "$work/root/opt/orvexa-test/selfupdate/"
cp "$HERE/checks.sh" "$HERE/answer_prompts.py" "$HERE/systemd_steps.sh" "$work/root/opt/orvexa-test/"

boot_container "$work/root" "$work/boot.log" || { echo "FAIL: the container did not boot"; exit 1; }
rc=0
in_container bash /opt/orvexa-test/systemd_steps.sh || rc=$?
if [ "$rc" -ne 0 ]; then
  echo "--- the container's failed units and the end of its journal:"
  in_container systemctl --failed --no-pager || true
  in_container journalctl --no-pager -n 60 || true
fi
exit "$rc"
