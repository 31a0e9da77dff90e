#!/usr/bin/env bash
# Builds the fuzz targets into build-fuzz/ (AddressSanitizer and UndefinedBehaviorSanitizer; libFuzzer
# with clang, the mutation driver of fuzz/mutation_main.cpp with g++) and runs each for a set time.
# Each target's corpus starts from its seeds in fuzz/seeds/, taken from the tests, and for the type
# eraser also from the TypeScript texts of the tree. A failing input is kept as
# build-fuzz/crashes/<target>-crash-*: turn it into a regression test.
#   scripts/fuzz.sh [seconds per target, default 300] [target...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-300}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(parse_to_helper code_mode_records loader_paths erase_types codec json_check)
build_dir=$root/build-fuzz

export PATH="$HOME/.cargo/bin:$PATH"
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTANDRIL_FUZZ=ON >/dev/null
fi
cmake --build "$build_dir" --target "${targets[@]/%/_fuzz}"
mkdir -p "$build_dir/crashes"
for target in "${targets[@]}"; do
  corpus=$build_dir/corpus/$target
  mkdir -p "$corpus"
  cp "$root/fuzz/seeds/$target/"* "$corpus/"
  if [ "$target" = erase_types ]; then
    find "$root/examples" "$root/sandbox/js" -name '*.ts' -not -path '*/node_modules/*' -exec cp -t "$corpus" {} +
  fi
  # A new seed each run, so that a run does not replay the inputs of the one before (a failing input is kept anyway).
  seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
  echo "== $target: $seconds s, seed $seed"
  "$build_dir/fuzz/${target}_fuzz" -max_total_time="$seconds" -seed="$seed" -artifact_prefix="$build_dir/crashes/$target-" "$corpus" 2>&1 | tail -n 3
done
