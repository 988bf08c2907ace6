#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent: does nothing when all packages are already installed.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config make git
  libboost-dev libboost-system-dev
  libssl-dev openssl ca-certificates
  libsqlite3-dev sqlite3
  nlohmann-json3-dev
  libfmt-dev
  libcurl4-openssl-dev
  libsystemd-dev
  libacl1-dev acl
  libicu-dev
  libblkid-dev
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev
  iproute2 procps
  dbus-daemon
  libpam0g-dev pamtester
  gdb
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! $SUDO apt-get install -y --no-install-recommends "${missing[@]}"; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
