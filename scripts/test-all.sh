#!/usr/bin/env bash
# Builds both targets and runs the whole test suite: the unit tests under the
# sanitizers and under Wine, every fuzz corpus, then the end-to-end tests
# against the Linux binary, the Windows binary and the sanitizer build.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh || exit 1
echo "== layer check"
/usr/bin/python3 scripts/check-layers.py || exit 1
jobs=$(nproc 2>/dev/null || echo 2)

# The Linux release build is what the end-to-end tests run; its unit tests
# run in the sanitizer build instead, which checks more on the same code.
build_targets() {
  if [[ ! -f build/build.ninja ]]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || return 1
  fi
  # korvo_completion: the bash completion script its end-to-end tests source.
  ninja -C build -j"$jobs" korvo korvo_completion || return 1
  if [[ ! -f build-win/build.ninja ]]; then
    cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null || return 1
  fi
  # Everything, the package (korvo_package: the zip its end-to-end tests
  # unpack) included.
  ninja -C build-win -j"$jobs" || return 1
  # AddressSanitizer and UndefinedBehaviorSanitizer: korvo, the unit tests
  # and the fuzz targets as corpus replayers.
  cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g1" \
    -DKORVO_SANITIZE=ON -DKORVO_TESTS=ON -DKORVO_FUZZ=ON >/dev/null || return 1
  ninja -C build-san -j"$jobs" korvo korvo_tests $(cd fuzz && ls *.cpp | sed 's/\.cpp$//;s/^/fuzz_/')
}
echo "== build"
build_start=$SECONDS
build_targets || exit 1
echo "== built in $((SECONDS - build_start)) s"

export WINEDEBUG=-all
WINE=/usr/lib/wine/wine64
# A persistent Wine server makes each run of korvo.exe start in ~0.1 s.
/usr/lib/wine/wineserver -p >/dev/null 2>&1 || true

# A sanitizer report ends the process; the tests fail on one in any output
# they see (or on korvo's own exit code for it, 86), and reports are also
# written to files here, so that a test expecting a failure cannot pass over
# one.
san_reports=$(mktemp -d)
export ASAN_OPTIONS="detect_leaks=0:log_path=$san_reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:log_path=$san_reports/ubsan"

failed=0
step() {
  local name=$1
  shift
  echo "== $name"
  local start=$SECONDS
  if ! "$@"; then
    echo "== FAILED: $name ($((SECONDS - start)) s)"
    failed=1
    return 1
  fi
  echo "== passed: $name ($((SECONDS - start)) s)"
}

# sanitized CMD...: runs CMD and fails on any report file it left.
sanitized() {
  "$@"
  local rc=$?
  if compgen -G "$san_reports/*" >/dev/null; then
    cat "$san_reports"/*
    echo "sanitizer reports: $(ls "$san_reports" | wc -l)"
    rm -f "$san_reports"/*
    rc=1
  fi
  return $rc
}

# The sanitizer build runs the end-to-end files that exercise the program's
# own code paths; left out are the fault-injection file (what a kill leaves
# on disk, which no sanitizer sees) and the priority file (system calls that
# set nice values), which are also the slowest.
sanitized_e2e() {
  env KORVO_TARGET=linux KORVO_BIN="$PWD/build-san/korvo" KORVO_SANITIZED=1 \
    UBSAN_OPTIONS="$UBSAN_OPTIONS:exitcode=86" \
    /usr/bin/python3 -m pytest -q --durations=10 tests/e2e --ignore=tests/e2e/test_faults.py \
    --ignore=tests/e2e/test_priority.py
}

step "unit tests (Linux, sanitizers)" sanitized build-san/korvo_tests --gtest_brief=1
step "unit tests (Windows, Wine)" "$WINE" build-win/korvo_tests.exe --gtest_brief=1
step "fuzz corpora (Linux, sanitizers)" sanitized scripts/fuzz.sh replay build-san
step "end-to-end tests (Linux)" env KORVO_TARGET=linux /usr/bin/python3 -m pytest -q --durations=10 tests/e2e
# A test is run a second time only when Wine's own process crashed under it
# (see WineHostCrash in tests/e2e/conftest.py); the rerun must pass in full.
step "end-to-end tests (Windows, Wine)" env KORVO_TARGET=win /usr/bin/python3 -m pytest -q --durations=10 tests/e2e \
  --reruns 1 --only-rerun WineHostCrash
step "end-to-end tests (Linux, sanitizers)" sanitized sanitized_e2e

rm -rf "$san_reports"
/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
if ((failed)); then
  echo "== some test steps failed"
  exit 1
fi
echo "== all test steps passed"
