#!/usr/bin/env bash
# Installs what is missing, builds, and runs the counter example through the helper: it loads, the
# kernel's tree is printed, its button is clicked, and the one-operation patch comes back.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
TANDRIL_HOST="${BUILD_DIR:-$root/build}/tandril-plugin-host" node "$root/examples/click.mjs" "${1:-$root/examples/counter}"
