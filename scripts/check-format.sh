#!/usr/bin/env bash
# Checks that the tree is laid out as .clang-format (C++) and .prettierrc.json (JavaScript, TypeScript)
# say, and lists the files that are not. Files written before the formatters came, and not yet
# formatted, are named in scripts/format-pending.txt and skipped; every other file is checked.
#   scripts/check-format.sh          check
#   scripts/check-format.sh --write  format the checked files in place
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mode=${1:-check}

pending=$(grep -v '^#' scripts/format-pending.txt | grep -v '^$' || true)
checked() {
  git ls-files -- "$@" | grep -v '^sandbox/native/' | grep -vxF -f <(printf '%s\n' "$pending") || true
}
mapfile -t cpp < <(checked '*.cpp' '*.hpp' '*.h')
mapfile -t js < <(checked '*.js' '*.mjs' '*.ts')

status=0
if [ "$mode" = --write ]; then
  clang-format -i "${cpp[@]}"
  node_modules/.bin/prettier --write --log-level warn "${js[@]}"
  exit 0
fi
if ! clang-format --dry-run --Werror "${cpp[@]}" 2>/dev/null; then
  echo "check-format: C++ files that clang-format would change:" >&2
  for file in "${cpp[@]}"; do
    clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || echo "  $file" >&2
  done
  status=1
fi
if ! node_modules/.bin/prettier --check --log-level warn "${js[@]}"; then
  echo "check-format: run scripts/check-format.sh --write" >&2
  status=1
fi
exit $status
