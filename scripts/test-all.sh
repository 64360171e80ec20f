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

/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
if ((failed)); then
  echo "== some test steps failed"
  exit 1
fi
echo "== all test steps passed"
