# Shared by the scripts that run the agent against the development directory
# in a sandbox of their own (demo.sh, idle-wakeups.sh, sync-cost.sh): sourced,
# never run. The caller sets BIN (the binaries), DIRECTORY (the directory's
# folder), SANDBOX and SCRIPT_NAME (the prefix of its messages), and keeps
# the process ids in AGENT_PID and DIRECTORY_PID.

# The directory's control interface.
ctl() { "$BIN/orvexa-directory" ctl --dir "$DIRECTORY" "$@"; }

# Milliseconds of the wall clock, without a fork.
now_ms() { local t=${EPOCHREALTIME/[.,]/}; echo $((t / 1000)); }

# Waits until the command succeeds, at most $1 seconds.
wait_until() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

# Whether the agent says it is connected to the directory.
connected() { "$BIN/orvexa-signin" status 2>/dev/null | grep -q 'server connection ready: yes'; }

# Ends process $1: SIGTERM, at most $2 seconds (default 10) for it to go,
# then SIGKILL; waits for it. Nothing when it does not run.
stop_process() {
  local pid=$1 grace=${2:-10}
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  local deadline=$((SECONDS + grace))
  while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.05; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

stop_agent() {
  stop_process "$AGENT_PID" "${AGENT_STOP_GRACE:-10}"
  AGENT_PID=""
}

stop_directory() {
  stop_process "$DIRECTORY_PID"
  DIRECTORY_PID=""
}

# Removes the sandbox, or keeps it when the variable named $1 is 1.
end_sandbox() {
  if [ "${!1:-0}" = 1 ]; then
    echo "$SCRIPT_NAME: the sandbox stays in $SANDBOX"
  else
    rm -rf "$SANDBOX"
  fi
}
