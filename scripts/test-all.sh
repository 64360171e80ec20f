#!/usr/bin/env bash
# Builds both targets and runs the whole test suite: unit tests natively and
# under Wine, then the end-to-end tests against both binaries.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh || exit 1
echo "== layer check"
/usr/bin/python3 scripts/check-layers.py || exit 1
scripts/build.sh || exit 1

export WINEDEBUG=-all
WINE=/usr/lib/wine/wine64
# A persistent Wine server makes each run of korvo.exe start in ~0.1 s.
/usr/lib/wine/wineserver -p >/dev/null 2>&1 || true

failed=0
step() {
  local name=$1
  shift
  echo "== $name"
  if ! "$@"; then
    echo "== FAILED: $name"
    failed=1
    return 1
  fi
}

step "unit tests (Linux)" ctest --test-dir build --output-on-failure
step "unit tests (Windows, Wine)" "$WINE" build-win/korvo_tests.exe --gtest_brief=1
step "end-to-end tests (Linux)" env KORVO_TARGET=linux /usr/bin/python3 -m pytest -q tests/e2e
# A test is run a second time only when Wine's own process crashed under it
# (see WineHostCrash in tests/e2e/conftest.py); the rerun must pass in full.
step "end-to-end tests (Windows, Wine)" env KORVO_TARGET=win /usr/bin/python3 -m pytest -q tests/e2e \
  --reruns 1 --only-rerun WineHostCrash

# The Linux build once more with AddressSanitizer and UndefinedBehaviorSanitizer:
# the unit tests, every fuzz corpus and the end-to-end tests run against it. A
# report ends the process; the tests fail on one in any output they see (or on
# korvo's own exit code for it, 86), and reports are also written to files
# here, so that a test expecting a failure cannot pass over one.
san_reports=$(mktemp -d)
export ASAN_OPTIONS="detect_leaks=0:log_path=$san_reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:log_path=$san_reports/ubsan"

sanitized_build() {
  cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g1" \
    -DKORVO_SANITIZE=ON -DKORVO_TESTS=ON -DKORVO_FUZZ=ON >/dev/null || return 1
  ninja -C build-san -j"$(nproc 2>/dev/null || echo 2)" korvo korvo_tests \
    $(cd fuzz && ls *.cpp | sed 's/\.cpp$//;s/^/fuzz_/')
}

# sanitized STEP...: runs a step and fails it on any report file it left.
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

# The fault-injection file is left out here: it is about what a kill leaves
# on disk, which the sanitizers do not see, and it is the slowest file.
sanitized_e2e() {
  env KORVO_TARGET=linux KORVO_BIN="$PWD/build-san/korvo" KORVO_SANITIZED=1 \
    UBSAN_OPTIONS="$UBSAN_OPTIONS:exitcode=86" \
    /usr/bin/python3 -m pytest -q tests/e2e --ignore=tests/e2e/test_faults.py
}

if step "sanitizer build (Linux)" sanitized_build; then
  step "unit tests (Linux, sanitizers)" sanitized build-san/korvo_tests --gtest_brief=1
  step "fuzz corpora (Linux, sanitizers)" sanitized scripts/fuzz.sh replay build-san
  step "end-to-end tests (Linux, sanitizers)" sanitized sanitized_e2e
fi
rm -rf "$san_reports"

/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
if ((failed)); then
  echo "== some test steps failed"
  exit 1
fi
echo "== all test steps passed"
