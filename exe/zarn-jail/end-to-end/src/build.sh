#!/bin/bash
# One build step for each way a build may try to reach past its jail; $mode picks the way.
# Reaching the end writes the package, so a step that should have been stopped shows as a
# successful build.
set -eu
case "$mode" in
  # The daemon listens on this address, outside the jail.
  network) exec 3<>/dev/tcp/127.0.0.1/7777 ;;
  # The checks put this file on the host before the build.
  host-file) cat /zarn/host-file ;;
  # The source package this step runs from is installed, so it is mounted in the jail.
  write-dependency) echo changed >"$(dirname "$0")/build.sh" ;;
  write-host) echo escaped >/zarn/escaped ;;
  memory) big=$(head -c 200000000 /dev/zero | tr '\0' a); echo "${#big} bytes" ;;
  stopped) sleep 3141 ;;
  *) ;;
esac
mkdir -p "$main"
echo "$mode" >"$main/mode"
