#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (GoogleTest units and the behaviour tests).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
cd "${BUILD_DIR:-$root/build}"
ctest --output-on-failure -j2
