#!/usr/bin/env bash
# Builds the project.json fuzz target with clang and runs it for the given number of seconds.
#   bench/fuzz/run-fuzz.sh SECONDS
# Build directory: $CVL_FUZZ_BUILD (default build-fuzz in the repository). The working corpus
# lives there, seeded from the small JSON texts in bench/fuzz/seeds; crashes are written there too.
set -euo pipefail

seconds=${1:?usage: run-fuzz.sh SECONDS}
[[ $seconds =~ ^[0-9]+$ ]] || { echo "SECONDS must be a whole number" >&2; exit 2; }

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${CVL_FUZZ_BUILD:-$root/build-fuzz}
jobs=${CVL_FUZZ_JOBS:-4}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCVL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target fuzz_project_json -j"$jobs"

corpus=$build/fuzz-corpus/project_json
artifacts=$build/fuzz-artifacts/
mkdir -p "$corpus" "$artifacts"
cp -n "$root"/bench/fuzz/seeds/*.json "$corpus"/

exec "$build/bin/fuzz_project_json" "$corpus" \
  -dict="$root/bench/fuzz/project_json.dict" \
  -artifact_prefix="$artifacts" \
  -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -max_total_time="$seconds" -print_final_stats=1
