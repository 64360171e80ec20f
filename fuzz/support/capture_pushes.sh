#!/usr/bin/env bash
# Records what a client really sends to a receiving server, for the seeds of
# fuzz/server_session.cpp: pushes of a small tree through a recording remote
# shell, at every protocol family and with the option sets the target's
# table names. Each seed is the table index (one byte) and the client's bytes.
# Usage: fuzz/support/capture_pushes.sh KORVO OUT_DIR
set -euo pipefail
korvo=$(realpath "$1")
out=$2
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/src/dir/sub" "$work/src/empty"
printf 'alpha\n' >"$work/src/a.txt"
head -c 3000 /dev/urandom >"$work/src/dir/data.bin"
printf 'beta\n' >"$work/src/dir/sub/b.txt"
ln "$work/src/a.txt" "$work/src/hard.txt"
ln -s a.txt "$work/src/link"
printf 'ignored\n' >"$work/src/skip.tmp"

# The remote shell: runs the server here and keeps its input and options.
# It ends when the server ends, as a real one would, whatever its input does.
cat >"$work/rsh" <<'PY'
#!/usr/bin/env python3
import os, selectors, subprocess, sys
args = sys.argv[1:]
while args and args[0].startswith("-"):
    args = args[2:] if args[0] in ("-l", "-p") else args[1:]
command = " ".join(args[1:])
cap = os.environ["CAPTURE"]
open(cap + ".argv", "w").write(command + "\n")
server = subprocess.Popen(["sh", "-c", command], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
record = open(cap + ".stream", "wb")
sel = selectors.DefaultSelector()
sel.register(0, selectors.EVENT_READ)
sel.register(server.stdout, selectors.EVENT_READ)
while True:
    for key, _ in sel.select():
        if key.fileobj == 0:
            data = os.read(0, 65536)
            if not data:
                sel.unregister(0)
                server.stdin.close()
                continue
            record.write(data)
            try:
                server.stdin.write(data)
                server.stdin.flush()
            except BrokenPipeError:
                sel.unregister(0)
        else:
            data = os.read(server.stdout.fileno(), 65536)
            if not data:
                record.close()
                sys.exit(server.wait())
            os.write(1, data)
PY
chmod +x "$work/rsh"

# The option sets, in the order of the target's table.
sets=(
  "-a"
  "-aH --numeric-ids --delete --exclude=*.tmp"
  "-rlt -z --no-inc-recursive"
  "-a --checksum --compress-choice=zstd"
  "-rR --files-from=$work/list --from0"
)
printf 'a.txt\0dir/sub/b.txt\0' >"$work/list"
n=0
for i in "${!sets[@]}"; do
  for p in 20 25 27 28 29 30 31 32 33; do
    rm -rf "$work/dst"
    export CAPTURE="$work/cap"
    # shellcheck disable=SC2086
    if "$korvo" ${sets[$i]} --protocol=$p -e "$work/rsh" --korvo-path="$korvo" \
        "$work/src/" "somehost:$work/dst/" >/dev/null 2>&1; then
      { printf "\\x$(printf %02x "$i")"; cat "$CAPTURE.stream"; } >"$out/push-set$i-p$p"
      echo "set $i protocol $p: $(sed "s|$korvo||;s|$work|W|g" "$CAPTURE.argv")"
      n=$((n + 1))
    fi
  done
done
echo "$n seeds in $out"
