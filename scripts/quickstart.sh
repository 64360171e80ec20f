#!/usr/bin/env bash
# Installs what is missing, builds both targets, runs a real sync (a copy of
# /usr/share/doc/bash, or another small tree, into a temporary directory),
# installs korvo and its manual pages, and runs the installed program a
# second time, which finds nothing to do.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# A build configured before the manual-page tools were installed looks for
# them again.
if grep -qs '^KORVO_RST2[A-Z0-9]*:FILEPATH=.*-NOTFOUND$' build/CMakeCache.txt; then
  cmake build >/dev/null
fi
scripts/build.sh
src=/usr/share/doc/bash
[[ -d $src ]] || src=/usr/share/doc
dst=$(mktemp -d /tmp/korvo-quickstart.XXXXXX)
echo "== korvo -a --stats $src/ $dst/"
build/korvo -a --stats "$src/" "$dst/"

echo "== cmake --install build"
cmake --install build
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' build/CMakeCache.txt)
echo "korvo:       $prefix/bin/korvo"
if [[ -f $prefix/share/man/man1/korvo.1 ]]; then
  echo "manual:      man korvo, man korvod.conf (in $prefix/share/man)"
  echo "HTML manual: $prefix/share/doc/korvo/html/"
else
  echo "manual:      not built (python3-docutils is missing)"
fi

echo "== second run with the installed korvo: nothing to transfer"
"$prefix/bin/korvo" -a -i --stats "$src/" "$dst/" | grep -E 'transferred|^sent'
rm -rf "$dst"
