#!/usr/bin/env bash
# Copy and update speed of real trees next to cp -a and a tar pipe, the
# no-change walk, and the delta path for a large file changed in a few places.
# Usage: bench/sync.sh [SOURCE_TREE]   (default /usr/include)
set -euo pipefail
. "$(dirname "$0")/common.sh"

SRC_TREE=${1:-/usr/include}
work=$(mktemp -d /tmp/korvo-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp -a "$SRC_TREE" "$work/src"
files=$(find "$work/src" | wc -l)
bytes=$(du -sb "$work/src" | cut -f1)
echo "tree: $SRC_TREE ($files entries, $bytes bytes), best of $RUNS"

fresh() { rm -rf "$work/dst"; "$@"; }
t_cp=$(best_time fresh cp -a "$work/src" "$work/dst")
t_tar=$(best_time fresh sh -c "mkdir -p '$work/dst' && tar -C '$work/src' -cf - . | tar -C '$work/dst' -xf -")
t_korvo=$(best_time fresh "$KORVO" -a "$work/src/" "$work/dst/")
echo "fresh copy: cp -a ${t_cp} s, tar pipe ${t_tar} s, korvo -a ${t_korvo} s (ratio to cp -a $(ratio "$t_korvo" "$t_cp"))"

rm -rf "$work/dst" && "$KORVO" -a "$work/src/" "$work/dst/"
t_walk=$(best_time find "$work/src" -printf '%s %T@ %m\n')
t_nochange=$(best_time "$KORVO" -a "$work/src/" "$work/dst/")
echo "no-change sync: ${t_nochange} s (find walk of the source ${t_walk} s)"

size=${BIG_MB:-256}
head -c $((size << 20)) /dev/urandom >"$work/big"
mkdir -p "$work/bigdst"
cp -a "$work/big" "$work/bigdst/big"
for off in 1 $((size << 18)) $((size << 19)) $(((size << 20) - 100)); do
  printf 'CHANGED' | dd of="$work/big" bs=1 seek="$off" conv=notrunc status=none
done
touch -d '2001-01-01' "$work/bigdst/big"
t_cpbig=$(best_time cp "$work/big" "$work/bigcopy")
start=$(date +%s.%N)
out=$("$KORVO" -a --no-whole-file --stats "$work/big" "$work/bigdst/big")
end=$(date +%s.%N)
t_delta=$(echo "$end - $start" | bc -l)
lit=$(echo "$out" | awk -F': ' '/Literal data/ {print $2}')
echo "delta of a ${size} MiB file with 4 changes: $(printf '%.3f' "$t_delta") s, literal data $lit (cp of the file ${t_cpbig} s)"
cmp "$work/big" "$work/bigdst/big" && echo "delta result verified"
