#!/usr/bin/env bash
# Directory users signing in to a machine where they have no account yet,
# through the installed packages: the real nsswitch.conf and NSS module, the
# PAM stack that pam-auth-update writes, su on a terminal and Debian's sshd
# on a loopback port, the real agent (system account backend) against the
# development directory. Runs on a throwaway root in a private mount
# namespace, as the lifecycle test does: nothing of this machine changes.
#
#   first_signin_test.sh PACKAGES_DIR
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the first sign-in test needs root (mount namespace, overlays, dpkg)"
  exit 77
fi
for prog in /usr/sbin/sshd /usr/bin/ssh /usr/bin/python3 /usr/bin/script; do
  if [ ! -x "$prog" ]; then
    echo "SKIP: $prog is missing (scripts/setup.sh installs it)"
    exit 77
  fi
done
# shellcheck source=tests/package/checks.sh
. "$(dirname "$0")/checks.sh"
work=$(mktemp -d /tmp/orvexa-first-signin.XXXXXX)
chmod 0755 "$work"
trap 'rm -rf "$work"' EXIT
export AGENT_DEB=$(one "$1/orvexa-agent_*_amd64.deb") DEVTOOLS_DEB=$(one "$1/orvexa-devtools_*_amd64.deb")
export WORK=$work HERE=$(cd "$(dirname "$0")" && pwd)
unshare --mount --propagation private bash "$HERE/first_signin.sh"
