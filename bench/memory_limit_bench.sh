#!/usr/bin/env bash
# Peak memory of "sift" (CPU route) on an 8000 x 6400 PNG with no memory
# limit and under limits of 512, 1024 and 3072 MiB: each run's exit code,
# peak, seconds, and the refusal when the image cannot fit. The peak must
# stay within the limit; an image that cannot fit ends with -1 before any
# view is made.
#
# The limit is a real one where the machine allows it: a cgroup v2 child of
# the benchmark's own cgroup, with memory.max written, the run moved in and
# its memory.peak read, removed afterwards. Elsewhere (cgroup v1, no
# delegated memory controller, no permission) the limit is only announced as
# Slurm does, with SLURM_MEM_PER_NODE, and the peak is the maximum resident
# set size of /usr/bin/time; the script says which.
# Usage: bench/memory_limit_bench.sh [build folder] [tilts (default 2; the
# largest view, which sets the peak, is the same for 2 to 7)] [limits in MiB,
# "none" for no limit (default "none 512 1024 3072")]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
tilts="${2:-2}"
limits="${3:-none 512 1024 3072}"
work="$(mktemp -d)"
group=""
cleanup() {
  if [ -n "$group" ] && [ -d "$group" ]; then rmdir "$group" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
"$build/tests/scaled_copy" 8000 "$root/tests/data/graf1.png" big.png 6400
printf -- "-tilt %s\n" "$tilts" >siftParam_settings.txt

# A cgroup v2 child of our own cgroup, when memory can be limited there.
own="$(sed -n 's/^0:://p' /proc/self/cgroup)"
parent="/sys/fs/cgroup${own%/}"
if [ "$(stat -f -c %T /sys/fs/cgroup 2>/dev/null)" = cgroup2fs ] &&
  grep -qw memory "$parent/cgroup.subtree_control" 2>/dev/null &&
  mkdir "$parent/quellam-bench-$$" 2>/dev/null; then
  group="$parent/quellam-bench-$$"
  echo "limits: cgroup v2 $group (memory.max, memory.peak)"
else
  echo "limits: no cgroup v2 memory controller this process may use here;" \
    "SLURM_MEM_PER_NODE only, peak = maximum resident set size"
fi

for limit in $limits; do
  start=$(date +%s.%N)
  set +e
  if [ "$limit" = none ]; then
    /usr/bin/time -f "%M" -o rss.txt "$build/app/quellam" sift --list big.png \
      --force-extraction >out.txt 2>&1
    code=$?
    peak_mb=$(($(tail -1 rss.txt) / 1024))
  elif [ -n "$group" ]; then
    echo $((limit * 1024 * 1024)) >"$group/memory.max"
    sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$group" \
      "$build/app/quellam" sift --list big.png --force-extraction >out.txt 2>&1
    code=$?
    peak_mb=$(($(cat "$group/memory.peak" 2>/dev/null || echo 0) / 1024 / 1024))
  else
    SLURM_MEM_PER_NODE=$limit /usr/bin/time -f "%M" -o rss.txt "$build/app/quellam" sift \
      --list big.png --force-extraction >out.txt 2>&1
    code=$?
    peak_mb=$(($(tail -1 rss.txt) / 1024))
  fi
  set -e
  seconds=$(echo "$(date +%s.%N) - $start" | bc)
  verdict=""
  if [ "$limit" != none ]; then
    if [ "$peak_mb" -le "$limit" ]; then verdict="within"; else verdict="OVER"; fi
  fi
  printf "limit %-5s exit %3d  peak %5d MiB %-6s %7.1f s  %s\n" "$limit" "$code" "$peak_mb" \
    "$verdict" "$seconds" \
    "$(grep -o -e '[0-9]* ASIFT keypoints' -e 'memory: .*)' out.txt | head -1)"
done
