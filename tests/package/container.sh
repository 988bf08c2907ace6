# Sourced by systemd_test.sh: a Debian 12 root made once with debootstrap
# and booted, on a copy, with systemd as its PID 1 under systemd-nspawn.
# The host need not run systemd itself: the container is not registered with
# a machine manager, and commands reach it through nsenter.
#
#   make_root CACHE_DIR             the cached root, made when missing or stale
#   boot_container ROOT LOG         boots ROOT; sets CONTAINER_PID, LEADER_PID
#   in_container COMMAND...         runs COMMAND as root inside, clean environment
#   stop_container                  powers the container off (at most 30 s)

# What the root holds beyond debootstrap's minimal base: systemd, what the
# tests use inside (sshd and its client, sudo, python3 for the terminal), and
# every library the agent's packages need, so that installing them needs no
# network (the container has none of its own).
ROOT_PACKAGES=(systemd systemd-sysv dbus libpam-systemd openssh-server openssh-client sudo python3
  procps ca-certificates libpam-runtime passwd libacl1 libblkid1 libcurl4 libfmt9 libicu72 libpam0g
  libsqlite3-0 libssl3 libsystemd0)
DEBIAN_MIRROR=${ORVEXA_DEBIAN_MIRROR:-http://deb.debian.org/debian}

# Prints why this host cannot boot a container, or nothing.
container_unavailable() {
  [ "$(id -u)" -eq 0 ] || { echo "needs root"; return; }
  command -v systemd-nspawn >/dev/null || { echo "systemd-nspawn is missing (package systemd-container)"; return; }
  command -v debootstrap >/dev/null || { echo "debootstrap is missing"; return; }
  command -v nsenter >/dev/null || { echo "nsenter is missing"; return; }
  unshare --mount --pid --fork true 2>/dev/null || { echo "no mount and PID namespaces here"; return; }
}

# The cached root in $1/root, made when it is missing or was made from
# another package list; under a lock, so concurrent runs make it once.
# Returns 77 (with the reason) when Debian's packages cannot be reached.
make_root() {
  local cache stamp
  cache=$(realpath -m "${1:?make_root needs the cache folder}")
  [ "$cache" != / ] || { echo "FAIL: the cache folder cannot be /"; return 1; }
  stamp="bookworm minbase ${ROOT_PACKAGES[*]}"
  mkdir -p "$cache"
  exec {lock}>"$cache/lock"
  flock "$lock"
  if [ "$(cat "$cache/stamp" 2>/dev/null)" != "$stamp" ]; then
    rm -rf "$cache/root" "$cache/stamp"
    local log=$cache/debootstrap.log
    echo "making the container's root with debootstrap (log: $log)"
    if ! debootstrap --variant=minbase --include="$(IFS=,; echo "${ROOT_PACKAGES[*]}")" \
        bookworm "$cache/root" "$DEBIAN_MIRROR" >"$log" 2>&1; then
      rm -rf "$cache/root"
      exec {lock}>&-
      if grep -qiE "Failed getting release file|Temporary failure resolving|Could not resolve|unable to fetch" "$log"; then
        echo "SKIP: Debian's packages cannot be reached from here ($DEBIAN_MIRROR)"
        return 77
      fi
      tail -n 20 "$log"
      echo "FAIL: debootstrap failed"
      return 1
    fi
    echo "$stamp" >"$cache/stamp"
  fi
  exec {lock}>&-
}

boot_container() {
  local root=$1 log=$2
  # A private network: the container's loopback is its own, so its ports
  # meet nobody else's. CAP_IPC_LOCK: the agent locks its secrets in memory.
  systemd-nspawn --quiet --directory="$root" --boot --register=no --keep-unit --private-network \
    --capability=CAP_IPC_LOCK --console=passive --machine="orvexa-$$" >"$log" 2>&1 &
  CONTAINER_PID=$!
  LEADER_PID=""
  local deadline=$((SECONDS + 30))
  while [ $SECONDS -lt $deadline ]; do
    kill -0 "$CONTAINER_PID" 2>/dev/null || { cat "$log"; return 1; }
    LEADER_PID=$(pgrep -P "$CONTAINER_PID" | head -n 1) || LEADER_PID=""
    if [ -n "$LEADER_PID" ] && [ "$(cat "/proc/$LEADER_PID/comm" 2>/dev/null)" = systemd ]; then
      break
    fi
    sleep 0.1
  done
  [ -n "$LEADER_PID" ] || { echo "the container's systemd did not start"; cat "$log"; return 1; }
  # "degraded" is a booted system too: a container lacks some hardware units.
  local state
  state=$(in_container timeout 60 systemctl is-system-running --wait 2>/dev/null) || true
  echo "the container booted: $state"
  case "$state" in running | degraded) ;; *) cat "$log"; return 1 ;; esac
}

in_container() {
  nsenter --target "$LEADER_PID" --mount --uts --ipc --net --pid --cgroup --root -- \
    /usr/bin/env -i --chdir=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TERM=dumb "$@"
}

stop_container() {
  [ -n "${CONTAINER_PID:-}" ] || return 0
  kill -TERM "$CONTAINER_PID" 2>/dev/null || true
  local deadline=$((SECONDS + 30))
  while kill -0 "$CONTAINER_PID" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
  kill -KILL "$CONTAINER_PID" 2>/dev/null || true
  wait "$CONTAINER_PID" 2>/dev/null || true
  CONTAINER_PID=""
}
