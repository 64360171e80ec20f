# Shared helpers for the benchmark scripts: the wall time of a command over
# several runs and its peak memory, printed side by side with a reference.
KORVO=${KORVO:-$(cd "$(dirname "$0")/.." && pwd)/build/korvo}
RUNS=${RUNS:-3}
# Run before every timed run (untimed): by default dirty pages of the
# previous run are written out so that no run pays for another's writeback.
PREP=${PREP:-sync}

# best_time CMD... : prints the best wall-clock seconds of $RUNS runs.
best_time() {
  local best="" t
  for ((i = 0; i < RUNS; i++)); do
    t=$(one_time "$@") || exit 1
    if [[ -z $best ]] || (($(echo "$t < $best" | bc -l))); then best=$t; fi
  done
  printf '%.3f\n' "$best"
}

# median_time CMD... : prints the median wall-clock seconds of $RUNS runs.
median_time() {
  local times=()
  local t
  for ((i = 0; i < RUNS; i++)); do
    t=$(one_time "$@") || exit 1
    times+=("$t")
  done
  median "${times[@]}"
  echo
}

# median NUMBER... : prints the median of its arguments with three decimals.
median() {
  printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {printf "%.3f", a[int((NR + 1) / 2)]}'
}

# interleaved_medians FUNC... : runs the named functions (or commands) one
# after another, $RUNS rounds, and prints the median seconds of each on one
# line. Taking turns keeps a slow spell of the machine from falling on one of
# them only.
interleaved_medians() {
  local -a times
  local i j t
  for ((i = 0; i < RUNS; i++)); do
    for ((j = 1; j <= $#; j++)); do
      t=$(one_time "${!j}") || exit 1
      times[j]+="$t "
    done
  done
  local out=()
  for ((j = 1; j <= $#; j++)); do
    # shellcheck disable=SC2086  # the times are split on purpose
    out+=("$(median ${times[j]})")
  done
  echo "${out[*]}"
}

# one_time CMD... : wall-clock seconds of one run. A function named
# "prepare" runs before it, untimed, if the caller defines one. A command
# that fails (or is missing) ends the benchmark: its time would mean nothing.
one_time() {
  if declare -F prepare >/dev/null; then prepare; fi
  $PREP
  local start end
  start=$(date +%s.%N)
  if ! "$@" >/dev/null 2>&1; then
    echo "benchmark command failed: $*" >&2
    return 1
  fi
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

# peak_kib CMD... : maximum resident set size in KiB of the largest process.
peak_kib() {
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}'
}

ratio() { printf '%.2f\n' "$(echo "$1 / $2" | bc -l)"; }
