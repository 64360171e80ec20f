#!/usr/bin/env bash
# Mirroring a 100,000-file tree in which 1% of files changed and 1% were
# deleted, next to cp -a of the tree and the no-change sync, with the peak
# memory of the processes.
# Usage: bench/mirror.sh [FILES]   (default 100000)
set -euo pipefail
. "$(dirname "$0")/common.sh"

n=${1:-100000}
work=$(mktemp -d /tmp/korvo-mirror.XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "generating $n files ..."
mkdir -p "$work/src"
per=1000
for ((d = 0; d < n / per; d++)); do
  mkdir "$work/src/d$d"
  (cd "$work/src/d$d" && for ((f = 0; f < per; f++)); do printf 'file %d %d\n' "$d" "$f" >"f$f"; done)
done
bytes=$(du -sb "$work/src" | cut -f1)

t_cp=$(best_time sh -c "rm -rf '$work/cp' && cp -a '$work/src' '$work/cp'")
rm -rf "$work/dst" && "$KORVO" -a "$work/src/" "$work/dst/"
t_nochange=$(best_time "$KORVO" -a --delete "$work/src/" "$work/dst/")

# Change 1% and delete 1% of the files, on a copy so every run starts alike.
cp -a "$work/dst" "$work/base"
find "$work/src" -type f | sort >"$work/list"
awk 'NR % 100 == 0' "$work/list" | while read -r f; do printf 'changed\n' >>"$f"; done
awk 'NR % 100 == 50' "$work/list" | xargs rm -f
changed_bytes=$(find "$work/src" -newer "$work/base" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
# Each run starts from a fresh copy of the old destination; only the sync is timed.
t_mirror=""
for ((i = 0; i < RUNS; i++)); do
  rm -rf "$work/dst" && cp -a "$work/base" "$work/dst"
  start=$(date +%s.%N)
  "$KORVO" -a --delete "$work/src/" "$work/dst/" >/dev/null
  t=$(echo "$(date +%s.%N) - $start" | bc -l)
  if [[ -z $t_mirror ]] || (($(echo "$t < $t_mirror" | bc -l))); then t_mirror=$t; fi
done
t_mirror_only=$t_mirror
kib=$(cp -a "$work/base" "$work/dst2" && peak_kib "$KORVO" -a --delete "$work/src/" "$work/dst2/")
echo "tree: $n files, $bytes bytes; changed files hold $changed_bytes bytes"
echo "cp -a of the tree:       ${t_cp} s"
echo "no-change sync --delete: ${t_nochange} s"
printf 'mirror (1%% changed, 1%% deleted): %.3f s   ratio to no-change %.2f (target <= 1.2 plus the changed bytes)\n' \
  "$t_mirror_only" "$(echo "$t_mirror_only / $t_nochange" | bc -l)"
echo "peak memory of the largest process: $((kib / 1024)) MiB"
