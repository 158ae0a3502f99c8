#!/usr/bin/env bash
# Times the README's main command as a whole (the default mode on the example
# images) in a scratch copy of examples/, so the repository stays clean.
# Usage: bench/main_command_bench.sh [build folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/examples"
cp "$root"/examples/*.png "$root/examples/image_list.txt" "$work/examples/"
cd "$work"
start=$(date +%s%N)
"$build/app/quellam" --list examples/image_list.txt > "$work/out.txt"
end=$(date +%s%N)
ms=$(( (end - start) / 1000000 ))
printf "main command: %d.%03d s, %d match list line(s)\n" $((ms / 1000)) $((ms % 1000)) \
  "$(wc -l < examples/matchings.txt)"
