#!/usr/bin/env bash
# packaging/nsswitch-orvexa over a table of nsswitch.conf lines: what "add"
# makes of each, that a second "add" changes nothing more, and that "remove"
# gives the line back as it was.
#
#   nsswitch_test.sh SCRIPT
set -euo pipefail

script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# input line | the line after "add"
cases=(
  "passwd:         files systemd|passwd:         files orvexa systemd"
  "group:          files [SUCCESS=merge] systemd|group:          files [SUCCESS=merge] orvexa systemd"
  "shadow:         files|shadow:         files orvexa"
  "passwd: compat|passwd: compat orvexa"
  "group: ldap|group: ldap orvexa"
  "passwd: files orvexa systemd|passwd: files orvexa systemd"
  "gshadow:        files|gshadow:        files"
  "hosts:          files dns|hosts:          files dns"
  "# passwd: files|# passwd: files"
  "netgroup: files|netgroup: files"
)

for c in "${cases[@]}"; do
  input=${c%%|*}
  want=${c#*|}
  printf '%s\n' "$input" >"$work/nsswitch.conf"
  "$script" add "$work/nsswitch.conf"
  got=$(cat "$work/nsswitch.conf")
  "$script" add "$work/nsswitch.conf"
  again=$(cat "$work/nsswitch.conf")
  "$script" remove "$work/nsswitch.conf"
  back=$(cat "$work/nsswitch.conf")
  if [ "$got" != "$want" ] || [ "$again" != "$want" ]; then
    echo "FAIL: add '$input': got '$got', then '$again'; want '$want'"
    failures=$((failures + 1))
  fi
  # A line that named orvexa before is the one case that remove changes.
  expect_back=$input
  [ "$input" = "passwd: files orvexa systemd" ] && expect_back="passwd: files systemd"
  if [ "$back" != "$expect_back" ]; then
    echo "FAIL: remove after add '$input': got '$back'"
    failures=$((failures + 1))
  fi
done

# A missing file is no error, and nothing is made.
"$script" add "$work/missing.conf"
[ ! -e "$work/missing.conf" ] || { echo "FAIL: a missing file was made"; failures=$((failures + 1)); }
# A link is followed: the file it names changes, the link stays a link.
printf 'passwd: files\n' >"$work/real.conf"
ln -s real.conf "$work/link.conf"
"$script" add "$work/link.conf"
if [ ! -L "$work/link.conf" ] || [ "$(cat "$work/real.conf")" != "passwd: files orvexa" ]; then
  echo "FAIL: a linked nsswitch.conf"
  failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all cases passed"
