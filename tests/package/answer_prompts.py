#!/usr/bin/env python3
"""Runs a command on a terminal of its own and types the password from the
environment variable ORVEXA_TEST_PASSWORD at each password prompt, as a
person at the console would (su reads the password from its terminal, with
echo off, and drops what was typed before it asked).

    answer_prompts.py [--timeout SECONDS] COMMAND [ARG...]

Prints what the command wrote (never the password: echo is off at the
prompt) and exits with the command's status (124 when it was cut off).
"""
import os
import pty
import select
import signal
import sys
import time


def main():
    args = sys.argv[1:]
    timeout = 30.0
    if args[:1] == ["--timeout"]:
        timeout = float(args[1])
        args = args[2:]
    password = os.environ.get("ORVEXA_TEST_PASSWORD", "").encode() + b"\n"
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(args[0], args)
    deadline = time.monotonic() + timeout
    seen = b""
    answered = 0
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            sys.stdout.write(seen.decode(errors="replace"))
            return 124
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
        # A prompt not answered yet: the text since the last answer ends in one.
        if seen.lower().rstrip().endswith(b"password:") and seen.lower().count(b"password:") > answered:
            answered += 1
            os.write(fd, password)
    _, status = os.waitpid(pid, 0)
    sys.stdout.write(seen.decode(errors="replace"))
    return os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    sys.exit(main())
