# Shared helpers for the benchmark scripts: best-of-N wall time and peak
# memory of a command, printed side by side with a reference.
KORVO=${KORVO:-$(cd "$(dirname "$0")/.." && pwd)/build/korvo}
RUNS=${RUNS:-3}

# best_time CMD... : prints the best wall-clock seconds of $RUNS runs.
best_time() {
  local best="" t
  for ((i = 0; i < RUNS; i++)); do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [[ -z $best ]] || (($(echo "$t < $best" | bc -l))); then best=$t; fi
  done
  printf '%.3f\n' "$best"
}

# peak_kib CMD... : maximum resident set size in KiB of the largest process.
peak_kib() {
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}'
}

ratio() { printf '%.2f\n' "$(echo "$1 / $2" | bc -l)"; }
