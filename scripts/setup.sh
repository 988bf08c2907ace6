#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent: does nothing when all packages are already installed.
#   scripts/setup.sh          what the build, the tests and the demo need
#   scripts/setup.sh fuzz     and the fuzzers' compiler (`make fuzz`)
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
  openssh-server openssh-client sudo
  gdb
  debhelper lintian
  systemd-container debootstrap
)
# libFuzzer with the sanitizers. clang 16: clang 14 cannot compile
# std::expected from GCC 12's library (conditionally trivial destructors).
FUZZ_PACKAGES=(clang-16 libclang-rt-16-dev)
for group in "$@"; do
  case "$group" in
    fuzz) PACKAGES+=("${FUZZ_PACKAGES[@]}") ;;
    *) echo "setup: unknown group '$group'" >&2; exit 2 ;;
  esac
done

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
