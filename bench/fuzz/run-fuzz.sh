#!/usr/bin/env bash
# Builds a fuzz target with clang and runs it for the given number of seconds.
#   bench/fuzz/run-fuzz.sh SECONDS [project_json|media_input]
# project_json (the default) feeds the project.json reader; media_input feeds the media reading
# path (open, probe, decode the first frames; read as a picture), seeded with tiny movies and
# pictures that ffmpeg makes here. Build directory: $CVL_FUZZ_BUILD (default build-fuzz in the
# repository). The working corpus lives there; crashes are written there too.
set -euo pipefail

seconds=${1:?usage: run-fuzz.sh SECONDS [project_json|media_input]}
target=${2:-project_json}
[[ $seconds =~ ^[0-9]+$ ]] || { echo "SECONDS must be a whole number" >&2; exit 2; }
[[ $target == project_json || $target == media_input ]] || { echo "unknown target $target" >&2; exit 2; }

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${CVL_FUZZ_BUILD:-$root/build-fuzz}
jobs=${CVL_FUZZ_JOBS:-4}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCVL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "fuzz_$target" -j"$jobs"

corpus=$build/fuzz-corpus/$target
artifacts=$build/fuzz-artifacts/
mkdir -p "$corpus" "$artifacts"

if [[ $target == project_json ]]; then
  cp -n "$root"/bench/fuzz/seeds/*.json "$corpus"/
  exec "$build/bin/fuzz_project_json" "$corpus" \
    -dict="$root/bench/fuzz/project_json.dict" \
    -artifact_prefix="$artifacts" \
    -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -max_total_time="$seconds" -print_final_stats=1
fi

# Tiny inputs of each kind the readers accept: the recorder's movie, imports, pictures.
seed() { [[ -f "$corpus/$1" ]] || ffmpeg -nostdin -hide_banner -loglevel error -y "${@:2}" "$corpus/$1"; }
video=(-f lavfi -i testsrc=size=32x18:rate=10:duration=0.3)
sound=(-f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.3)
seed screen.mov "${video[@]}" "${sound[@]}" -c:v libx264 -preset ultrafast -c:a aac -ac 1 -b:a 16k -f mov
seed fragmented.mov "${video[@]}" -c:v libx264 -preset ultrafast -movflags +frag_keyframe+empty_moov -f mov
seed clip.mkv "${video[@]}" "${sound[@]}" -c:v libx264 -preset ultrafast -c:a libopus -b:a 16k -ar 48000 -f matroska
seed clip.ts "${video[@]}" -c:v libx264 -preset ultrafast -f mpegts
seed clip.avi "${video[@]}" -c:v mjpeg -f avi
seed picture.png -f lavfi -i testsrc=size=16x16 -frames:v 1 -f image2 -c:v png
seed picture.jpg -f lavfi -i testsrc=size=16x16 -frames:v 1 -f image2 -c:v mjpeg

exec "$build/bin/fuzz_media_input" "$corpus" \
  -artifact_prefix="$artifacts" \
  -max_len=16384 -timeout=20 -rss_limit_mb=2048 \
  -max_total_time="$seconds" -print_final_stats=1
