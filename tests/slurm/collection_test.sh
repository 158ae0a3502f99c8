#!/usr/bin/env bash
# Collection runs on a one-node Slurm cluster against the one-process runs, on
# six images scaled to 320 px with two tilts:
#  - "pwis" and "full" through the driver with 3 shards give a matchings.txt
#    byte-identical to the one-process run's, and the driver run again after
#    a finished run leaves it so;
#  - a shard cancelled midway leaves the merge refused (matchings.txt
#    untouched), as does a shard file missing or cut; the shard re-run alone
#    gives the same merged file.
# Usage: collection_test.sh QUELLAM SCALED_COPY DATA_FOLDER DRIVER
set -euo pipefail
quellam=$1
scaled_copy=$2
data=$3
driver=$4
here=$(cd "$(dirname "$0")" && pwd)
source "$here/cluster.sh"

tmp=$(mktemp -d)
cleanup() {
  stop_cluster
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for log in "$tmp"/work/slurm-logs/*.out; do
    [[ -e $log ]] && { echo "--- $log" >&2; tail -n 5 "$log" >&2; }
  done
  exit 1
}

work=$tmp/work
mkdir -p "$work"
for name in graf1.png graf3.png box.png box_in_scene.png home.jpg building.jpg; do
  "$scaled_copy" 320 "$data/$name" "$work/${name%.*}.png"
  echo "$work/${name%.*}.png" >>"$work/image_list.txt"
done
# The query list ends without a line end and names images the pool list
# names later: the driver's extraction list must still hold every image.
printf '%s' "$(tail -n 3 "$work/image_list.txt")" >"$work/image_list1.txt"
cp "$work/image_list.txt" "$work/image_list2.txt"
printf -- '-tilt 2\n' >"$work/siftParam_settings.txt"
cd "$work"

# The one-process runs.
"$quellam" pwis >one-pwis.log 2>&1 || fail "one-process pwis"
mv matchings.txt pwis-one.txt
"$quellam" full >one-full.log 2>&1 || fail "one-process full"
mv matchings.txt full-one.txt
[[ -s pwis-one.txt && -s full-one.txt ]] || fail "the one-process runs verified nothing"

start_cluster "$tmp/cluster" || fail "cluster"
run() { "$driver" --program "$quellam" --shards 3 "$@"; }

# The extraction shards make the feature files again rather than reuse them.
run --wait --force-extraction pwis image_list.txt >driver.out || fail "driver pwis"
grep -q "Reusing" slurm-logs/quellam-sift-*.out && fail "the forced extraction reused features"
cmp pwis-one.txt matchings.txt || fail "sharded pwis differs from the one-process run"
# The driver run again after a finished run: nothing extracted, matched or
# merged twice, and --wait still reports success.
run --wait pwis image_list.txt >driver.out || fail "driver pwis run again"
cmp pwis-one.txt matchings.txt || fail "running the driver again changed matchings.txt"
merge_log=$(ls -t slurm-logs/quellam-merge-*.out | head -n 1)
grep -q "were merged already into" "$merge_log" || fail "merge run again: $(cat "$merge_log")"
rm matchings.txt
run --wait full image_list1.txt image_list2.txt >driver.out || fail "driver full"
cmp full-one.txt matchings.txt || fail "sharded full differs from the one-process run"
rm matchings.txt matchings.*-of-3.txt
echo "pwis and full: byte-identical"

# scontrol's state of every task of a job, one per line.
states() { scontrol show job -o "$1" | grep -o 'JobState=[A-Z_]*' | cut -d= -f2; }
wait_ended() {
  for _ in $(seq 600); do
    if ! states "$1" | grep -qE '^(PENDING|RUNNING|CONFIGURING|COMPLETING|SUSPENDED)$'; then
      return 0
    fi
    sleep 0.5
  done
  fail "job $1 did not end"
}

# Shard 2 holds the most units: cancelled once its file has a header. The
# driver waits and must report the failure.
run --wait pwis image_list.txt >driver.out 2>driver.err &
driver_pid=$!
for _ in $(seq 600); do
  grep -q '^merge ' driver.out && break
  sleep 0.1
done
match=$(awk '$1 == "match" {print $2}' driver.out)
merge=$(awk '$1 == "merge" {print $2}' driver.out)
[[ -n $match && -n $merge ]] || fail "the driver printed no job ids"
# Shard files are named by the run's lists: matchings.pwis.KEY.2-of-3.txt.
shard2=
for _ in $(seq 1200); do
  for file in matchings.pwis.*.2-of-3.txt; do
    [[ -s $file ]] && shard2=$file
  done
  [[ -n $shard2 ]] && break
  sleep 0.05
done
[[ -n $shard2 ]] || fail "shard 2 never started"
scancel "${match}_2"
wait_ended "$match"
wait_ended "$merge"
if wait "$driver_pid"; then fail "the driver's --wait reported success after a cancel"; fi
grep -q "job ${match} ended .*CANCELLED" driver.err || fail "driver: $(cat driver.err)"
[[ $(states "${match}_2") == CANCELLED ]] || fail "shard 2 was not cancelled midway"
[[ $(states "$merge") != COMPLETED ]] || fail "the merge ran after a cancelled shard"
[[ ! -e matchings.txt ]] || fail "matchings.txt written after a cancelled shard"
! tail -n 1 "$shard2" | grep -q '^end ' || fail "the cancelled shard's file is complete"
[[ ! -e $shard2.unit ]] || fail "the cancelled shard left its scratch file"

# Refused merges leave matchings.txt as it was.
echo "earlier entries" >matchings.txt
refused() {
  local expect=$1 out
  out=$("$quellam" pwis --merge 3 2>&1) && fail "merge accepted: $expect"
  grep -q "Cannot merge shard file .*: $expect" <<<"$out" || fail "merge message: $out"
  [[ $(cat matchings.txt) == "earlier entries" ]] || fail "matchings.txt touched ($expect)"
}
refused incomplete
cp "$shard2" cancelled.txt
rm "$shard2"
refused missing
cp cancelled.txt "$shard2"
rm matchings.txt

# The cancelled shard alone, then the merge.
run --wait --rerun 2 pwis image_list.txt >driver.out || fail "re-run of shard 2"
cmp pwis-one.txt matchings.txt || fail "merge after the re-run differs"

# A cut shard file of a finished run is refused too.
cp matchings.txt merged.txt
echo "earlier entries" >matchings.txt
shard0=(matchings.pwis.*.0-of-3.txt)
size=$(stat -c %s "${shard0[0]}")
truncate -s $((size - 3)) "${shard0[0]}"
refused incomplete
echo "cancel, refusals and re-run: as expected"
