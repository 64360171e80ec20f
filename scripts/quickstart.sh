#!/usr/bin/env bash
# Installs what is missing, builds both targets and runs a real sync: a copy
# of /usr/share/doc/bash (or another small tree) into a temporary directory,
# then a second run that finds nothing to do.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
src=/usr/share/doc/bash
[[ -d $src ]] || src=/usr/share/doc
dst=$(mktemp -d /tmp/korvo-quickstart.XXXXXX)
echo "== korvo -a --stats $src/ $dst/"
build/korvo -a --stats "$src/" "$dst/"
echo "== second run: nothing to transfer"
build/korvo -a -i --stats "$src/" "$dst/" | grep -E 'transferred|^sent'
rm -rf "$dst"
