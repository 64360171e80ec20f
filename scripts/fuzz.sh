#!/usr/bin/env bash
# Fuzzing the decoders of outside input (fuzz/*.cpp), with libFuzzer.
#
#   scripts/fuzz.sh build               builds every target in build-fuzz (clang)
#   scripts/fuzz.sh run TARGET SECONDS  fuzzes one target; new inputs that
#                                       reach new code are merged into
#                                       fuzz/corpus/TARGET, findings land in
#                                       fuzz-findings/TARGET
#   scripts/fuzz.sh replay BUILD_DIR    runs every corpus through the
#                                       replayers of a build configured with
#                                       -DKORVO_FUZZ=ON (no fuzzing engine)
#
# A finding is a crash, a sanitizer report, an input that runs longer than
# 10 s, or a single allocation beyond the run's --max-alloc (64 MiB) plus
# slack; refusals of bad input through the exit path are not findings.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

case "${1:-}" in
  build)
    if [[ ! -f build-fuzz/build.ninja ]]; then
      cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g1" -DKORVO_FUZZ=ON -DKORVO_TESTS=OFF >/dev/null
    fi
    targets=$(cd fuzz && ls *.cpp | sed 's/\.cpp$//;s/^/fuzz_/')
    ninja -C build-fuzz -j"$jobs" $targets
    ;;
  run)
    target=${2:?target name}
    seconds=${3:?seconds}
    bin=build-fuzz/fuzz_$target
    [[ -x $bin ]] || { echo "not built: $bin (scripts/fuzz.sh build)" >&2; exit 2; }
    corpus=fuzz/corpus/$target
    work=build-fuzz/work/$target
    findings=fuzz-findings/$target
    mkdir -p "$corpus" "$work" "$findings"
    dict=()
    [[ -f fuzz/$target.dict ]] && dict=(-dict="fuzz/$target.dict")
    # Leaks are not findings: the program frees at exit what it parsed once.
    # The merge below needs this too, or a leak report at the end of its
    # child process leaves an empty "crash-" file.
    export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=0
    # Messages of refused inputs go nowhere; sanitizer reports still reach stderr.
    "$bin" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -malloc_limit_mb=96 -max_len=65536 -close_fd_mask=1 -print_final_stats=1 \
      -artifact_prefix="$findings/" "$work" "$corpus" 2>&1 | grep -E '^#[0-9]+[[:space:]]+DONE|^stat::|^==[0-9]+==|SUMMARY|runtime error|Test unit written|INFO: Seed' || true
    # Keep only inputs that add coverage.
    mkdir -p "$work.min"
    "$bin" -merge=1 -close_fd_mask=3 -artifact_prefix="$findings/" "$work.min" "$corpus" "$work" \
      >/dev/null 2>&1
    # Regression inputs of fixed findings stay, under their own names.
    for f in "$corpus"/regression-*; do
      if [[ -e $f ]]; then cp "$f" "$work.min/"; fi
    done
    rm -rf "$corpus"
    mv "$work.min" "$corpus"
    echo "corpus $corpus: $(ls "$corpus" | wc -l) inputs; findings: $(ls "$findings" | wc -l)"
    ;;
  replay)
    build=${2:?build directory}
    rc=0
    for src in fuzz/*.cpp; do
      target=$(basename "$src" .cpp)
      [[ -d fuzz/corpus/$target ]] || { echo "no corpus for $target" >&2; rc=1; continue; }
      # The program's own messages for refused inputs go to the log; a
      # sanitizer report ends the replay, and its tail is shown.
      if ! "$build/fuzz_$target" "fuzz/corpus/$target" >"$build/replay-$target.out" \
          2>"$build/replay-$target.log"; then
        echo "replay of $target failed:" >&2
        tail -40 "$build/replay-$target.log" >&2
        rc=1
      fi
      tail -1 "$build/replay-$target.out"
    done
    exit $rc
    ;;
  *)
    sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
