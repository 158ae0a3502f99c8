#!/usr/bin/env bash
# "pwis" on twelve images scaled to 320 px: one process, then the Slurm driver
# with 4 shards on a one-node cluster started here (the same cores: each task
# gets a quarter of them), then a second one-process run over the first run's
# feature files. Prints the three wall times and their ratios to the first.
# Usage: bench/collection_bench.sh [build folder]   (TILTS=n, default 4)
# Runs as root (the cluster's daemons); needs slurm-wlm and munge.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
quellam=$build/app/quellam
scaled_copy=$build/tests/scaled_copy
source "$root/tests/slurm/cluster.sh"

tmp=$(mktemp -d)
trap 'stop_cluster; rm -rf "$tmp"' EXIT

# The eleven data images and graf1 again at another size.
make_folder() {
  local dir=$1 name
  mkdir -p "$dir"
  for name in graf1.png graf3.png box.png box_in_scene.png home.jpg building.jpg fruits.jpg \
    baboon.jpg butterfly.jpg messi5.jpg starry_night.jpg; do
    "$scaled_copy" 320 "$root/tests/data/$name" "$dir/${name%.*}.png"
    echo "$dir/${name%.*}.png" >>"$dir/image_list.txt"
  done
  "$scaled_copy" 256 "$root/tests/data/graf1.png" "$dir/graf1_small.png"
  echo "$dir/graf1_small.png" >>"$dir/image_list.txt"
  printf -- '-tilt %s\n' "${TILTS:-4}" >"$dir/siftParam_settings.txt"
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }
seconds() { printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)); }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

make_folder "$tmp/one"
make_folder "$tmp/sharded"
cores=$(nproc)
per_task=$((cores >= 4 ? cores / 4 : 1))

cd "$tmp/one"
start=$(now_ms)
"$quellam" pwis >run1.log 2>&1
one=$(($(now_ms) - start))

start_cluster "$tmp/cluster"
cd "$tmp/sharded"
start=$(now_ms)
"$root/scripts/slurm/run-collection" --program "$quellam" --shards 4 \
  --cpus-per-task "$per_task" --wait pwis image_list.txt >driver.log
sharded=$(($(now_ms) - start))
stop_cluster
# The entries name the images by path: compare with the folders taken out.
cmp <(sed "s|^$tmp/one/||" "$tmp/one/matchings.txt") \
  <(sed "s|^$tmp/sharded/||" "$tmp/sharded/matchings.txt") ||
  echo "warning: the sharded run's matchings.txt differs from the one-process run's"

cd "$tmp/one"
mv matchings.txt first.txt
start=$(now_ms)
"$quellam" pwis >run2.log 2>&1
again=$(($(now_ms) - start))

echo "pwis, 12 images at 320 px, ${TILTS:-4} tilts, $cores cores ($(wc -l <first.txt) match list lines)"
echo "one process:            $(seconds "$one") s"
echo "4 shards on Slurm:      $(seconds "$sharded") s  ($(ratio "$sharded" "$one") x one process)"
echo "again, features reused: $(seconds "$again") s  ($(ratio "$again" "$one") x one process)"
