#!/usr/bin/env bash
# Code-mode figures: the whole process for `1 + 1` beside the same round trip through `node -e`,
# and the cost of one tool-call round trip in a run of 10,000 sequential calls.
#   bench/codemode/run.sh            (uses build/tandril-plugin-host, or $TANDRIL_HOST)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
host=${TANDRIL_HOST:-$root/build/tandril-plugin-host}
export TANDRIL_HOST=$host
command -v hyperfine >/dev/null || { echo "run.sh: hyperfine is missing: run scripts/setup.sh" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
node "$here/frames.mjs" "$work"
# The script without its comment lines, so that it reads as one argument to `node -e`.
node_script=$(grep -v "^//" "$here/node-round-trip.js")

echo "== whole process, start to done frame, for 1 + 1"
hyperfine --warmup 20 --runs 300 --style basic --export-json "$work/startup.json" \
  -n "tandril-plugin-host --code-mode" "$host --code-mode < $work/one-plus-one.bin 2>/dev/null" \
  -n "node -e" "node -e '$node_script' < $work/one-plus-one.bin"
node -e '
  const { results } = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  const ms = (s) => (s * 1000).toFixed(2) + " ms";
  for (const r of results) console.log(`${r.command}: median ${ms(r.median)}, mean ${ms(r.mean)}, min ${ms(r.min)}`);
  console.log(`node -e / helper, by median: ${(results[1].median / results[0].median).toFixed(1)}x`);
' "$work/startup.json"

echo
echo "== tool-call round trips"
node "$here/calls.mjs" 10000
