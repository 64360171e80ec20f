#!/usr/bin/env bash
# Installs what is missing, builds both targets and runs the program.
# Transfers are not built yet, so this runs `korvo --version` for now.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
echo "== korvo --version (transfers come with later work)"
build/korvo --version
