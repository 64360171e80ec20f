#!/usr/bin/env bash
# Local transfer speed next to the usual tools, each pair in the same run:
#   tree    a fresh copy of a real tree next to cp -a and a tar pipe
#   nochange the same sync again with --delete, nothing changed, next to a
#           find walk
#   big     four 512 MiB files next to cp -a
#   delta   a 1 GiB file with 200 small edits and 20 insertions, the old
#           version at the destination: bytes on the wire next to the literal
#           data the block size makes unavoidable, time next to hashing both
#           files once with xxh128 (xxhsum, Debian package xxhash)
# Usage: bench/sync.sh [PART...]   (default: all four)
# SRC_TREES (default "/usr/share /usr/include", about 80,000 entries) names
# the trees copied into the work area; BENCH_DIR (default /tmp) holds it.
set -euo pipefail
. "$(dirname "$0")/common.sh"

PARTS=("$@")
((${#PARTS[@]})) || PARTS=(tree nochange big delta)
want() { [[ " ${PARTS[*]} " == *" $1 "* ]]; }
read -r -a SRC_TREES <<<"${SRC_TREES:-/usr/share /usr/include}"
work=$(mktemp -d "${BENCH_DIR:-/tmp}/korvo-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "$(date -u +%F), $(nproc) cores, work area $work, median of $RUNS runs"

if want tree || want nochange; then
  mkdir "$work/src"
  for t in "${SRC_TREES[@]}"; do cp -a "$t" "$work/src/"; done
  echo "tree: ${SRC_TREES[*]} ($(find "$work/src" | wc -l) entries, $(du -sb "$work/src" | cut -f1) bytes)"
fi

if want tree; then
  prepare() { rm -rf "$work/dst"; }
  copy_cp() { cp -a "$work/src" "$work/dst"; }
  copy_tar() { mkdir "$work/dst" && tar -C "$work/src" -cf - . | tar -C "$work/dst" -xf -; }
  copy_korvo() { "$KORVO" -a "$work/src/" "$work/dst/"; }
  out=$(interleaved_medians copy_cp copy_tar copy_korvo)
  read -r t_cp t_tar t_korvo <<<"$out"
  echo "fresh copy: cp -a ${t_cp} s, tar pipe ${t_tar} s, korvo -a ${t_korvo} s" \
    "(ratio to cp -a $(ratio "$t_korvo" "$t_cp"), target <= 1.1)"
  prepare
  echo "  peak memory (KiB) by process: $(python3 "$(dirname "$0")/peaks.py" "$KORVO" -a "$work/src/" "$work/dst/" | awk '{printf "%s%s", sep, $3; sep=" "}')"
  unset -f prepare
fi

if want nochange; then
  rm -rf "$work/dst" && "$KORVO" -a "$work/src/" "$work/dst/"
  walk() { find "$work/src" -printf '%s %T@ %m\n'; }
  resync() { "$KORVO" -a --delete "$work/src/" "$work/dst/"; }
  out=$(interleaved_medians walk resync)
  read -r t_walk t_nochange <<<"$out"
  echo "no-change sync (-a --delete): ${t_nochange} s, find walk ${t_walk} s" \
    "(ratio $(ratio "$t_nochange" "$t_walk"), target <= 1.2)"
  echo "  peak memory (KiB) by process: $(python3 "$(dirname "$0")/peaks.py" "$KORVO" -a --delete "$work/src/" "$work/dst/" | awk '{printf "%s%s", sep, $3; sep=" "}')"
fi
rm -rf "$work/src" "$work/dst"

if want big; then
  mkdir "$work/big"
  for i in 1 2 3 4; do head -c 512M /dev/urandom >"$work/big/f$i"; done
  prepare() { rm -rf "$work/bigdst"; }
  big_cp() { cp -a "$work/big" "$work/bigdst"; }
  big_korvo() { "$KORVO" -a "$work/big/" "$work/bigdst/"; }
  # cp -a copies inside the kernel (copy_file_range). Bytes that pass
  # through a process, to be checked on their way, are read into its memory
  # and written out of it: dd with large blocks is that floor.
  big_dd() {
    mkdir "$work/bigdst" &&
      for f in "$work"/big/*; do dd if="$f" of="$work/bigdst/${f##*/}" bs=256K status=none || return 1; done
  }
  out=$(interleaved_medians big_cp big_korvo big_dd)
  read -r t_cp t_korvo t_user <<<"$out"
  unset -f prepare
  echo "four 512 MiB files: cp -a ${t_cp} s, korvo -a ${t_korvo} s" \
    "(ratio $(ratio "$t_korvo" "$t_cp"), target <= 1.2); dd through user memory ${t_user} s" \
    "(korvo to dd $(ratio "$t_korvo" "$t_user"))"
  rm -rf "$work/bigdst" && "$KORVO" -a "$work/big/" "$work/bigdst/"
  cmp "$work/big/f4" "$work/bigdst/f4"
  rm -rf "$work/big" "$work/bigdst"
fi

if want delta; then
  head -c 1G /dev/urandom >"$work/old"
  unavoidable=$(python3 "$(dirname "$0")/edit_file.py" "$work/old" "$work/new" 200 20 32768)
  mkdir "$work/ddst"
  prepare() { cp "$work/old" "$work/ddst/new" && touch -d 2001-01-01 "$work/ddst/new"; }
  t_hash=$(median_time xxhsum -H2 "$work/old" "$work/new")
  # The new version is written out whole (replaced, never patched in place):
  # a plain copy of a 1 GiB file is part of any such update.
  t_copy=$(median_time cp "$work/old" "$work/copy")
  rm -f "$work/copy"
  t_korvo=$(median_time "$KORVO" -a --no-whole-file "$work/new" "$work/ddst/new")
  prepare
  out=$("$KORVO" -a --no-whole-file --stats "$work/new" "$work/ddst/new")
  unset -f prepare
  cmp "$work/new" "$work/ddst/new"
  num() { echo "$out" | awk -F': ' -v k="$1" '$1 == k {gsub(/[^0-9]/, "", $2); print $2}'; }
  lit=$(num "Literal data") sent=$(num "Total bytes sent") recv=$(num "Total bytes received")
  floor=$(echo "$t_hash + $t_copy" | bc -l)
  echo "1 GiB file, 200 edits and 20 insertions: korvo ${t_korvo} s; floor $(printf '%.3f' "$floor") s" \
    "= xxh128 of both files ${t_hash} s + cp of the new one ${t_copy} s" \
    "(ratio $(ratio "$t_korvo" "$floor"), target <= 2)"
  echo "  unavoidable literal $unavoidable bytes; literal $lit, sent $sent, received $recv" \
    "(sent + received $(ratio "$((sent + recv))" "$unavoidable")x the unavoidable, target <= 1.05)"
fi
