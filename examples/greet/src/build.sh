#!/bin/sh
# Builds the greet command inside the jail. The environment holds the installed path of the
# package being built ($main) and of the source package it depends on ($words).
set -eu
mkdir -p "$main/bin" "$main/share"
cp "$words/message.txt" "$main/share/message.txt"
cat >"$main/bin/greet" <<SCRIPT
#!/bin/sh
exec cat $main/share/message.txt
SCRIPT
chmod 0755 "$main/bin/greet"
