#!/usr/bin/env bash
# The Slurm driver on a one-node cluster, with names that a job's shell must
# not misread: the working folder and the list hold a space, a quote, a tab
# and a non-ASCII byte, in the C locale; the sharded run must equal the
# one-process run. Also: option values refused before anything is submitted,
# --rerun with a leading zero, --wait on a controller that forgets a job
# once it ends while accounting keeps its state, and a refused merge of a list
# whose folder name reads like the program's "merged already" message.
# Usage: names_test.sh QUELLAM SCALED_COPY DATA_FOLDER DRIVER
set -euo pipefail
export LC_ALL=C
quellam=$1 scaled_copy=$2 data=$3 driver=$4
source "$(dirname "$0")/cluster.sh"
cluster_test_folder
name=$'it\'s a\tn\351me'
work=$tmp/$name
fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/slurm-logs/*.out; do
    [[ -e $log ]] && { echo "--- $log" >&2; tail -n 5 "$log" >&2; }
  done
  exit 1
}

mkdir -p "$work"
list="list $name.txt"
for image in graf1.png graf3.png box.png; do
  "$scaled_copy" 240 "$data/$image" "$work/$image"
  echo "$work/$image" >>"$work/$list"
done
printf -- '-tilt 2\n' >"$work/siftParam_settings.txt"
cd "$work"
"$quellam" pwis --list "$list" >one.log 2>&1 || fail "one-process pwis: $(tail -n 3 one.log)"
mv matchings.txt one.txt
[[ -s one.txt ]] || fail "the one-process run verified nothing"

# Refused with exit code 2 and a message, before any job exists.
refused() {
  local expect=$1 status=0
  shift
  "$driver" --program "$quellam" "$@" >refused.out 2>refused.err || status=$?
  [[ $status -eq 2 ]] || fail "driver $* exited $status"
  grep -qF -- "$expect" refused.err || fail "driver $*: $(cat refused.err)"
}
refused "--rerun needs a value" --rerun '' pwis "$list"
refused "--rerun needs a value" --rerun= pwis "$list"
refused "--shards needs a value" --shards
refused "no shard 9 of 2" --shards 2 --rerun 09 pwis "$list"
refused "--shards needs a positive count of at most 9 digits" --shards 99999999999999999999 \
  pwis "$list"
echo "refusals: as expected"

start_cluster "$tmp/cluster" || fail "cluster"
run() { "$driver" --program "$quellam" --workdir "$work" --shards 2 "$@"; }
run --wait pwis "$list" >driver.out 2>driver.err || fail "driver pwis: $(cat driver.err)"
cmp one.txt matchings.txt || fail "sharded pwis differs from the one-process run"
rm matchings.txt
echo "names: sharded run byte-identical"

# A controller that forgets a job the moment it ends (MinJobAge passed) and
# an accounting database that keeps its end.
real_scontrol=$(command -v scontrol)
mkdir -p "$tmp/bin"
cat >"$tmp/bin/scontrol" <<SCRIPT
#!/bin/bash
if [[ \$1 == show && \$2 == config ]]; then
  "$real_scontrol" "\$@" | sed 's|^AccountingStorageType .*|AccountingStorageType = accounting_storage/slurmdbd|'
  exit 0
fi
if [[ \$1 == show && \$2 == job ]]; then
  "$real_scontrol" "\$@" | grep -vE 'JobState=(COMPLETED|FAILED|CANCELLED|TIMEOUT)'
  exit 0
fi
exec "$real_scontrol" "\$@"
SCRIPT
cat >"$tmp/bin/sacct" <<SCRIPT
#!/bin/bash
while [[ \$# -gt 0 && \$1 != -j ]]; do shift; done
"$real_scontrol" show job -o "\$2" | grep -oE 'JobState=[A-Z_]+' | cut -d= -f2
SCRIPT
chmod +x "$tmp/bin/scontrol" "$tmp/bin/sacct"
PATH=$tmp/bin:$PATH run --wait --rerun 01 pwis "$list" >driver.out 2>driver.err ||
  fail "re-run of shard 01: $(cat driver.err)"
cmp one.txt matchings.txt || fail "merge after the re-run differs"
echo "--rerun 01 and --wait from accounting: as expected"

# The merge job goes by the program's exit code, not by its words: a merge
# refused for a damaged shard file fails, even where the file's path reads
# "... were merged already into ...".
sub="L were merged already into"
mkdir "$sub"
cp "$list" "$sub/list.txt"
run --wait pwis "$sub/list.txt" >driver.out 2>driver.err || fail "driver in $sub: $(cat driver.err)"
cmp one.txt "$sub/matchings.txt" || fail "sharded pwis in $sub differs from the one-process run"
rm "$sub/matchings.txt"
# A digit of the first record's digest changed.
shard0=("$sub"/matchings.pwis.*.0-of-2.txt)
sed -i '0,/^unit /{/^unit /s/.$/x/}' "${shard0[0]}"
if run --wait --rerun 1 pwis "$sub/list.txt" >driver.out 2>driver.err; then
  fail "--wait reported success after a refused merge"
fi
[[ ! -e $sub/matchings.txt ]] || fail "a damaged shard file was merged"
grep -q "Cannot merge shard file .*: damaged" "$(ls -t slurm-logs/quellam-merge-*.out | head -n 1)" ||
  fail "the merge was not refused for the damaged shard file"
echo "a refused merge in a folder named like the message: the job fails"
