#!/usr/bin/env bash
# Installs what is missing, builds, and runs an example plugin through the helper, printing the frames.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
TANDRIL_HOST="${BUILD_DIR:-$root/build}/tandril-plugin-host" node "$root/examples/run.mjs" "$@"
