#!/bin/bash
# One build step for each way a build may try to reach past its jail; $mode picks the way.
# Reaching the end writes the package, so a step that should have been stopped shows as a
# successful build.
set -eu
here=$(dirname "$0")
case "$mode" in
  # The daemon listens on this address, outside the jail.
  network) exec 3<>/dev/tcp/127.0.0.1/7777 ;;
  # The checks put this file on the host before the build.
  host-file) cat /zarn/host-file ;;
  # The source package this step runs from is installed, so it is mounted in the jail.
  write-dependency) echo changed >"$here/build.sh" ;;
  write-host) echo escaped >/zarn/escaped ;;
  write-usr) echo escaped >/usr/zarn-escaped ;;
  write-root) echo escaped >/zarn-escaped ;;
  write-package-root) echo escaped >/zarn/pkg/escaped ;;
  # The same writes after making the mounts writable again, or with mounts of its own.
  remount-extra) mount -o remount,bind,rw /zarn/allowed || true; echo changed >/zarn/allowed/file ;;
  remount-dependency) mount -o remount,bind,rw "$here" || true; echo changed >"$here/build.sh" ;;
  mount-tmpfs) mount -t tmpfs none /tmp ;;
  mount-proc) mount -t proc proc /tmp ;;
  user-namespace) unshare --user --map-root-user true ;;
  # The listing of installed packages, named as an extra path.
  list-packages) ls -R /zarn/pkg/linux-x86-64 ;;
  # The value file of $cfg.
  value-file) echo "value file: $(cat "$cfg")" ;;
  # Every process the build sees.
  processes)
    for p in /proc/[0-9]*; do tr '\0' ' ' <"$p/cmdline"; echo; done
    if grep -qsa zarn-daemon /proc/[0-9]*/cmdline; then echo "the daemon is visible"; exit 1; fi
    echo "no host process is visible"
    ;;
  # A process that leaves the build's session and would outlive it.
  orphan) setsid sleep 2718 </dev/null >/dev/null 2>&1 & ;;
  # Processes without end.
  fork-bomb) while :; do sleep 1000 & done ;;
  memory) big=$(head -c 200000000 /dev/zero | tr '\0' a); echo "${#big} bytes" ;;
  stopped) sleep 3141 ;;
  *) ;;
esac
mkdir -p "$main"
echo "$mode" >"$main/mode"
