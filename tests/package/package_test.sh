#!/usr/bin/env bash
# The Debian packages' life on a throwaway root: lintian, then install,
# upgrade to a later build, remove and purge, each checked from outside.
#
#   package_test.sh PACKAGES_DIR UPGRADE_DIR
#
# PACKAGES_DIR holds orvexa-agent and orvexa-devtools of one version,
# UPGRADE_DIR orvexa-agent of a later build (scripts/build-deb.sh makes both;
# `make test` does). Runs as root, in a private mount namespace whose /usr,
# /etc and /var are overlays over the machine's (writes land in a temporary
# folder) and whose /run is empty: nothing of this machine changes. systemd
# does not run here, so /run/systemd/system is made and `systemctl` is a
# stand-in that records its calls and answers from the unit links that
# deb-systemd-helper made; the agent itself is never started.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the package tests need root (mount namespace, overlays, dpkg)"
  exit 77
fi
if [ $# -ne 2 ]; then
  echo "usage: $0 PACKAGES_DIR UPGRADE_DIR" >&2
  exit 2
fi

# shellcheck source=tests/package/checks.sh
. "$(dirname "$0")/checks.sh"
agent=$(one "$1/orvexa-agent_*_amd64.deb")
devtools=$(one "$1/orvexa-devtools_*_amd64.deb")
upgrade=$(one "$2/orvexa-agent_*_amd64.deb")

echo "== lintian"
for deb in "$agent" "$devtools"; do
  lintian --fail-on error --tag-display-limit 0 "$deb" || {
    echo "FAIL: lintian reports errors on $(basename "$deb")"
    exit 1
  }
  echo "lintian: no error on $(basename "$deb")"
done

work=$(mktemp -d /tmp/orvexa-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
export AGENT_DEB=$agent DEVTOOLS_DEB=$devtools UPGRADE_DEB=$upgrade WORK=$work
# Not exec: the trap must remove the work folder afterwards.
unshare --mount --propagation private bash "$(dirname "$0")/lifecycle.sh"
