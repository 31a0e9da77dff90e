#!/usr/bin/env bash
# The performance suite in one command; see bench/run.mjs for its options.
set -euo pipefail
exec node "$(cd "$(dirname "$0")" && pwd)/run.mjs" "$@"
