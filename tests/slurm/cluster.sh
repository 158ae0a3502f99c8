# A one-node Slurm cluster for the tests and benchmarks, all of its files in
# one temporary folder. Source this file, then:
#   start_cluster FOLDER   starts munged, slurmctld and slurmd; exports SLURM_CONF
#   stop_cluster           stops the daemons it started, by process id
# The caller sets a trap that calls stop_cluster, so a failing test leaves
# nothing running, or calls
#   cluster_test_folder    makes the test's folder $tmp; on exit stops the
#                          cluster and removes the folder

cluster_pids=()

stop_cluster() {
  local pid
  for pid in "${cluster_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${cluster_pids[@]}"; do
    # The daemons save their state on the way out; give them a moment.
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  cluster_pids=()
}

# A port pair nobody listens on, so that clusters of parallel test runs and
# a system Slurm do not meet.
free_port_pair() {
  local port
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % 20000))
    if ! ss -ltnH 2>/dev/null | awk '{print $4}' | grep -qE ":($port|$((port + 1)))\$"; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

cluster_test_folder() {
  tmp=$(mktemp -d)
  trap 'stop_cluster; rm -rf "$tmp"' EXIT
}

start_cluster() {
  local dir=$1 host cpus port
  host=$(hostname -s)
  cpus=$(nproc)
  port=$(free_port_pair) || { echo "no free port" >&2; return 1; }
  mkdir -p "$dir/spool" "$dir/state" "$dir/munge"
  chmod 700 "$dir/munge"

  # The key munge's package made, or one of our own when there is none.
  local key=/etc/munge/munge.key
  if [[ ! -r $key ]]; then
    key=$dir/munge/munge.key
    dd if=/dev/urandom of="$key" bs=1 count=1024 status=none
    chmod 400 "$key"
  fi
  munged --foreground --force --socket="$dir/munge/munge.socket" --key-file="$key" \
    --pid-file="$dir/munge/munged.pid" --log-file="$dir/munge/munged.log" \
    --seed-file="$dir/munge/munged.seed" >>"$dir/munge/munged.out" 2>&1 &
  cluster_pids+=($!)

  cat >"$dir/slurm.conf" <<CONF
ClusterName=quellamtest
SlurmctldHost=$host
SlurmctldPort=$port
SlurmdPort=$((port + 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/munge.socket
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmdSpoolDir=$dir/spool
StateSaveLocation=$dir/state
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/backfill
SchedulerParameters=sched_interval=1
MessageTimeout=30
NodeName=$host CPUs=$cpus State=UNKNOWN
PartitionName=quellam Nodes=ALL Default=YES MaxTime=INFINITE State=UP
CONF
  export SLURM_CONF=$dir/slurm.conf

  # munged's socket first: the Slurm daemons authenticate from the start.
  for _ in $(seq 100); do
    [[ -S $dir/munge/munge.socket ]] && break
    sleep 0.1
  done
  slurmctld -D -i -f "$SLURM_CONF" >>"$dir/slurmctld.out" 2>&1 &
  cluster_pids+=($!)
  slurmd -D -f "$SLURM_CONF" >>"$dir/slurmd.out" 2>&1 &
  cluster_pids+=($!)

  # Up once the node takes work.
  for _ in $(seq 300); do
    if sinfo -h -o %t 2>/dev/null | grep -qE '^(idle|mix|alloc)'; then
      return 0
    fi
    sleep 0.2
  done
  echo "the one-node cluster did not come up; its logs:" >&2
  tail -n 20 "$dir"/slurmctld.log "$dir"/slurmd.log "$dir"/munge/munged.log >&2 2>/dev/null
  return 1
}
