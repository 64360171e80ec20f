#!/bin/bash
# Replaying a recorded update next to the live update it records: a 1 GiB
# file with 200 small edits and 20 insertions (edit_file.py), the old version
# at the destination. Live: `korvo -a --no-whole-file --write-batch` (the
# delta work and the recording); replay: `--read-batch` onto another copy of
# the old file (no checksums to compute, no sender: the target is at most
# the live run's time). The plain live run without recording is shown too.
# Usage: bench/batch.sh   (RUNS, KORVO, BENCH_DIR as in common.sh)
set -euo pipefail
. "$(dirname "$0")/common.sh"

work=$(mktemp -d "${BENCH_DIR:-/tmp}/korvo-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "$(date -u +%F), $(nproc) cores, work area $work, median of $RUNS runs"

head -c 1G /dev/urandom >"$work/old"
python3 "$(dirname "$0")/edit_file.py" "$work/old" "$work/new" 200 20 32768 >/dev/null
mkdir "$work/live" "$work/replay"
prepare_live() { cp "$work/old" "$work/live/new" && touch -d 2001-01-01 "$work/live/new"; }
prepare_replay() { cp "$work/old" "$work/replay/new" && touch -d 2001-01-01 "$work/replay/new"; }

prepare() { prepare_live; }
t_plain=$(median_time "$KORVO" -a --no-whole-file "$work/new" "$work/live/new")
t_live=$(median_time "$KORVO" -a --no-whole-file --write-batch="$work/b" "$work/new" "$work/live/new")
cmp "$work/new" "$work/live/new"
prepare() { prepare_replay; }
t_replay=$(median_time "$KORVO" -a --no-whole-file --read-batch="$work/b" "$work/replay/new")
unset -f prepare
cmp "$work/new" "$work/replay/new"
echo "1 GiB file, 200 edits and 20 insertions: live with --write-batch ${t_live} s" \
  "(without recording ${t_plain} s), replay ${t_replay} s" \
  "(ratio to the live run $(ratio "$t_replay" "$t_live"), target <= 1); batch file $(stat -c %s "$work/b") bytes"
