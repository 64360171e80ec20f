#!/usr/bin/env bash
# Records what a client really sends to a server, for the seeds of
# fuzz/server_session.cpp (pushes: the client's sender to a receiving
# server) and fuzz/sender_session.cpp (pulls: the client's generator to a
# sending server). Transfers of a small tree go through a recording remote
# shell, at every protocol family and with the option sets the targets'
# tables name. Each seed is the table index (one byte) and the client's
# bytes. The pulls' source tree is the one fuzz/sender_session.cpp builds.
# Usage: fuzz/support/capture_sessions.sh KORVO OUT_DIR
set -euo pipefail
korvo=$(realpath "$1")
out=$2
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The tree both sides know; its bytes and times are fixed so that a
# sending server in the fuzz target builds the same list.
make_tree() {
  mkdir -p "$1/dir/sub" "$1/empty"
  printf 'alpha\n' >"$1/a.txt"
  python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 7 + i // 251) & 255 for i in range(3000)))' \
    >"$1/dir/data.bin"
  printf 'beta\n' >"$1/dir/sub/b.txt"
  ln "$1/a.txt" "$1/hard.txt"
  ln -s a.txt "$1/link"
  printf 'ignored\n' >"$1/skip.tmp"
  find "$1" -exec touch -h -d @1600000000 {} +
}
make_tree "$work/src"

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
# Pulls onto an older copy, so the generator sends block sums too.
pull_sets=(
  "-a --no-whole-file"
  "-aH --numeric-ids --delete --exclude=*.tmp --no-whole-file"
  "-rlt -z --no-inc-recursive --no-whole-file"
  "-a --checksum --compress-choice=lz4 --no-whole-file"
)
for i in "${!pull_sets[@]}"; do
  for p in 20 25 27 28 29 30 31 32 33; do
    rm -rf "$work/dst"
    make_tree "$work/dst"
    printf 'alpha, older\n' >"$work/dst/a.txt"
    head -c 1000 /dev/zero | dd of="$work/dst/dir/data.bin" conv=notrunc status=none
    touch -d @1500000000 "$work/dst/a.txt" "$work/dst/dir/data.bin"
    export CAPTURE="$work/cap"
    # shellcheck disable=SC2086
    if "$korvo" ${pull_sets[$i]} --protocol=$p -e "$work/rsh" --korvo-path="$korvo" \
        "somehost:$work/src/" "$work/dst/" >/dev/null 2>&1; then
      { printf "\\x$(printf %02x "$i")"; cat "$CAPTURE.stream"; } >"$out/pull-set$i-p$p"
      echo "pull set $i protocol $p: $(sed "s|$korvo||;s|$work|W|g" "$CAPTURE.argv")"
      n=$((n + 1))
    fi
  done
done
echo "$n seeds in $out"
