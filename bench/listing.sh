#!/usr/bin/env bash
# Listing speed against a plain directory walk, and peak memory of a listing
# of a generated million-entry tree with and without incremental recursion.
# Usage: bench/listing.sh [TREE]   (default: /usr/share and /usr/include)
set -euo pipefail
. "$(dirname "$0")/common.sh"

TREES=("${@:-/usr/share /usr/include}")
read -r -a TREES <<<"${TREES[*]}"
entries=$(find "${TREES[@]}" | wc -l)
echo "listing ${TREES[*]} ($entries entries), best of $RUNS"
t_find=$(best_time find "${TREES[@]}" -printf '%s %T@ %m\n')
args=()
for t in "${TREES[@]}"; do args+=("$t/"); done
t_korvo=$(best_time "$KORVO" -r --list-only "${args[@]}")
echo "find walk:        ${t_find} s"
echo "korvo --list-only: ${t_korvo} s   ratio $(ratio "$t_korvo" "$t_find") (target <= 1.5)"

if [[ ${BIG:-1} == 1 ]]; then
  big=${BIG_TREE:-/tmp/korvo-bench-million}
  if [[ ! -f $big/.complete ]]; then
    echo "generating 1,000,000 entries under $big ..."
    rm -rf "$big"
    mkdir -p "$big"
    for ((d = 0; d < 1000; d++)); do
      mkdir "$big/d$d"
      (cd "$big/d$d" && seq -f 'f%04g' 0 998 | xargs touch)
    done
    touch "$big/.complete"
  fi
  n=$(find "$big" | wc -l)
  for mode in --inc-recursive --no-inc-recursive; do
    kib=$(peak_kib "$KORVO" -r --list-only "$mode" "$big/")
    echo "peak memory $mode: $((kib / 1024)) MiB for $n entries, $((kib * 1024 / n)) bytes/entry"
  done
  echo "targets: incremental < 100 MiB; without it < 150 bytes/entry"
fi
