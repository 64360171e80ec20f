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
  fi
}

step "unit tests (Linux)" ctest --test-dir build --output-on-failure
step "unit tests (Windows, Wine)" "$WINE" build-win/korvo_tests.exe --gtest_brief=1
step "end-to-end tests (Linux)" env KORVO_TARGET=linux /usr/bin/python3 -m pytest -q tests/e2e
step "end-to-end tests (Windows, Wine)" env KORVO_TARGET=win /usr/bin/python3 -m pytest -q tests/e2e

# The Linux end-to-end tests once more against a binary built with
# AddressSanitizer and UndefinedBehaviorSanitizer. A report ends the process;
# the tests fail on one in any output they see (or on the build's own exit
# code), and memory errors are also written to files here, so that a test
# expecting a failure cannot pass over one.
sanitized_e2e() {
  cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g1" \
    -DKORVO_SANITIZE=ON -DKORVO_TESTS=OFF >/dev/null || return 1
  ninja -C build-san -j"$(nproc 2>/dev/null || echo 2)" korvo || return 1
  local reports
  reports=$(mktemp -d)
  env KORVO_TARGET=linux KORVO_BIN="$PWD/build-san/korvo" KORVO_SANITIZED=1 \
    ASAN_OPTIONS="detect_leaks=0:log_path=$reports/asan" UBSAN_OPTIONS="print_stacktrace=1:exitcode=86" \
    /usr/bin/python3 -m pytest -q tests/e2e
  local rc=$?
  if compgen -G "$reports/*" >/dev/null; then
    cat "$reports"/*
    echo "sanitizer reports: $(ls "$reports" | wc -l)"
    rc=1
  fi
  rm -rf "$reports"
  return $rc
}
step "end-to-end tests (Linux, sanitizers)" sanitized_e2e

/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
if ((failed)); then
  echo "== some test steps failed"
  exit 1
fi
echo "== all test steps passed"
