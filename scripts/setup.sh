#!/usr/bin/env bash
# Installs everything the build and the tests need. Safe to run again: each step is skipped when done.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# Libraries are checked as Debian packages; tools by their command, since they may come from elsewhere
# (Node.js with its own npm, for one). Chromium is the browser of the preview tests (tandril-dev), driven
# by the pinned playwright-core with its executable path set.
debian_packages=(pkg-config libseccomp-dev libgtest-dev libbenchmark-dev libicu-dev)
declare -A tool_packages=([g++]=g++ [cmake]=cmake [ninja]=ninja-build [ccache]=ccache [node]=nodejs [npm]=npm [curl]=curl [hyperfine]=hyperfine [valgrind]=valgrind [chromium]=chromium [patch]=patch [clang-format]=clang-format)
missing=()
for package in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
for tool in "${!tool_packages[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("${tool_packages[$tool]}")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

if ! command -v cargo >/dev/null 2>&1 && [ -x "$HOME/.cargo/bin/cargo" ]; then
  export PATH="$HOME/.cargo/bin:$PATH"
fi
if ! command -v cargo >/dev/null 2>&1; then
  echo "setup: cargo is missing; install Rust (rustup) first" >&2
  exit 1
fi

cd "$root"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "setup: installing npm packages"
  npm ci --no-audit --no-fund --loglevel=error
fi

echo "setup: fetching Rust crates"
(cd sandbox/native && cargo fetch --locked -q)
