#!/usr/bin/env bash
# Feature extraction ("sift", CPU route, 7 tilts) of thin strips just above
# the thinness cut-off, beside a photograph-sized image for scale: wall-clock
# seconds and peak memory of each run. A strip's tilted views are large boxes
# around a thin band; their cost should follow the pixels that can hold a
# keypoint, not the boxes.
# Usage: bench/thin_strips_bench.sh [build folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
for size in 4000x10 8000x16 12000x16 800x600; do
  "$build/tests/scaled_copy" "${size%x*}" "$root/tests/data/fruits.jpg" "strip$size.png" "${size#*x}"
  /usr/bin/time -f "%e %M" -o time.txt "$build/app/quellam" sift --list "strip$size.png" \
    --force-extraction >out.txt 2>&1
  read -r seconds kilobytes <time.txt
  printf "%-10s %7.2f s  %6d MB  %s\n" "$size" "$seconds" $((kilobytes / 1024)) \
    "$(grep -o '[0-9]* ASIFT keypoints' out.txt)"
done
