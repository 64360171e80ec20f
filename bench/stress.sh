#!/usr/bin/env bash
# A million small files: the first copy and a no-change resync, next to
# cp -a and a find walk, with the peak memory of every process of the run,
# and a check that the copy is complete.
# Usage: bench/stress.sh [FILES]   (default 1000000; the tree is kept in
# $STRESS_TREE, default /tmp/korvo-stress-tree, and reused when complete)
set -euo pipefail
. "$(dirname "$0")/common.sh"
here=$(cd "$(dirname "$0")" && pwd)

n=${1:-1000000}
per=1000
src=${STRESS_TREE:-/tmp/korvo-stress-tree}
work=$(mktemp -d "${BENCH_DIR:-/tmp}/korvo-stress.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [[ ! -f $src/.complete-$n ]]; then
  echo "generating $n files of 0 to 199 bytes under $src ..."
  rm -rf "$src"
  mkdir -p "$src"
  python3 - "$src" "$n" "$per" <<'PY'
import os, random, sys
root, n, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(1)
for d in range((n + per - 1) // per):
    path = os.path.join(root, f"d{d:04d}")
    os.mkdir(path)
    for f in range(min(per, n - d * per)):
        with open(os.path.join(path, f"f{f:04d}"), "wb") as out:
            out.write(rnd.randbytes(rnd.randrange(200)))
PY
  touch "$src/.complete-$n"
fi

# listing SRC: one line per entry (name, type, size of files, mtime in whole
# seconds as the program keeps them, mode) in name order.
listing() {
  (cd "$1" && find . -type d -printf '%p d %T@ %m\n' -o -printf '%p %y %s %T@ %m\n' |
    sed -E 's/ ([0-9]+)\.[0-9]+ / \1 /' | LC_ALL=C sort)
}

# peaks LABEL CMD...: runs CMD once, prints the peak of each of its processes
# by role and the largest as /usr/bin/time -v reports it.
peaks() {
  local label=$1
  shift
  local out
  # The sampler watches time(1), which watches korvo: depth 1 is the client.
  out=$(python3 "$here/peaks.py" /usr/bin/time -v -o "$work/time.txt" "$@")
  local roles=("time" "client (sender)" "generator" "receiver")
  echo "$label peak memory:"
  awk '$1 > 0 {print $1, $3}' <<<"$out" | while read -r depth kib; do
    printf '  %-18s %6d MiB\n' "${roles[depth]:-depth $depth}" $((kib / 1024))
  done
  awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); printf "  %-18s %6d MiB\n", "largest (time -v)", $2 / 1024}' \
    "$work/time.txt"
}

t_cp=$(best_time sh -c "rm -rf '$work/cp' && cp -a '$src' '$work/cp'")
rm -rf "$work/cp"
first() { rm -rf "$work/dst"; }
t_first=$(prepare() { first; }; best_time "$KORVO" -a "$src/" "$work/dst/")
if [[ "$(listing "$src")" != "$(listing "$work/dst")" ]] || ! diff -r "$src" "$work/dst" >/dev/null; then
  echo "the copy is NOT complete" >&2
  exit 1
fi
echo "copy checked complete: names, types, sizes, times, modes and contents"
t_find=$(best_time find "$src" -printf '%s %T@ %m\n')
t_nochange=$(best_time "$KORVO" -a "$src/" "$work/dst/")

echo "tree: $n files in $((n / per)) directories, $(du -sb "$src" | cut -f1) bytes"
echo "cp -a:            ${t_cp} s"
echo "korvo -a (first): ${t_first} s   ratio $(ratio "$t_first" "$t_cp")"
echo "find walk:        ${t_find} s"
echo "no-change resync: ${t_nochange} s   ratio $(ratio "$t_nochange" "$t_find")"
rm -rf "$work/dst"
peaks "first copy" "$KORVO" -a "$src/" "$work/dst/"
peaks "no-change resync" "$KORVO" -a "$src/" "$work/dst/"
peaks "no-change resync --no-inc-recursive" "$KORVO" -a --no-inc-recursive "$src/" "$work/dst/"
