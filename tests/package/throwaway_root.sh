# Sourced by the package tests that run in a private mount namespace
# (lifecycle.sh, first_signin.sh): makes the throwaway root. /usr, /etc, /var
# and /home become overlays over the machine's (writes land in $WORK), /run
# an empty tmpfs, root's with mode 0755 as the system's. systemd does not run
# here, so /run/systemd/system is made and `systemctl` is a stand-in that
# records its calls in $calls and answers from the unit links that
# deb-systemd-helper made ($WANTS); the agent itself is never started by it.
# Needs WORK, WANTS.
for d in usr etc var home; do
  mkdir -p "$WORK/$d.upper" "$WORK/$d.work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$WORK/$d.upper,workdir=$WORK/$d.work" "/$d"
done
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/systemd/system "$WORK/bin"
# A container's policy may forbid starting services from packages; here the
# stand-in takes the calls, so the maintainer scripts may make them.
rm -f /usr/sbin/policy-rc.d
calls=$WORK/systemctl.calls
real_systemctl=$(command -v systemctl)
cat >"$WORK/bin/systemctl" <<STUB
#!/bin/sh
echo "\$*" >>"$calls"
case " \$* " in
  # Work on the unit files alone (deb-systemd-helper's preset): the real one.
  *" --root="*) exec "$real_systemctl" "\$@" ;;
  *" --version "*) echo "systemd 252 (252)" ;;
  *" is-enabled "*) if [ -L "$WANTS" ]; then echo enabled; else echo disabled; exit 1; fi ;;
  *" is-active "*) exit 0 ;;
esac
exit 0
STUB
chmod 0755 "$WORK/bin/systemctl"
export PATH="$WORK/bin:$PATH" DEBIAN_FRONTEND=noninteractive
