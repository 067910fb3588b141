#!/usr/bin/env bash
# A one-node Slurm cluster for the backend tests and for trying the scale-out recipe:
#   tools/slurm.sh up DIR     start munged, slurmctld and slurmd with everything under DIR
#   tools/slurm.sh down DIR   stop the daemons that `up DIR` started, by their pids
# `up` writes DIR/env.sh (SLURM_CONF, and USER when it is unset, as squeue --user needs it)
# and DIR/slurm.tmpl, a batchtools template for future.batchtools::batchtools_slurm() that
# takes resources = list(ncpus = , memory = , walltime = , partition = , account = , qos = )
# and exports the caller's library path (R_LIBS) to its jobs. A job that names no memory
# gets DefMemPerCPU (1 GB per core), not the whole node. It never touches the system's own
# Slurm or munge configuration. Needs the Debian packages slurm-wlm and munge
# (tools/setup.sh), and must run as root (`sudo tools/slurm.sh up DIR`): slurmd starts
# jobs as their users. The partition is "main".
set -euo pipefail

usage() {
  echo "usage: $0 up DIR | down DIR" >&2
  exit 2
}
[ $# -eq 2 ] || usage
action=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)

# A TCP port nobody listens on, from a range away from the usual Slurm ports.
free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
  echo "no free port found" >&2
  return 1
}

stop_pidfile() {  # stop_pidfile FILE NAME: TERM, then KILL after 5 s; only that pid
  local file=$1 name=$2 pid
  [ -s "$file" ] || return 0
  pid=$(cat "$file")
  if kill -0 "$pid" 2>/dev/null && grep -q "$name" "/proc/$pid/comm" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$file"
}

down() {
  stop_pidfile "$dir/run/slurmd.pid" slurmd
  stop_pidfile "$dir/run/slurmctld.pid" slurmctld
  stop_pidfile "$dir/run/munged.pid" munged
}

up() {
  for b in munged mungekey slurmctld slurmd sbatch squeue sinfo; do
    command -v "$b" >/dev/null 2>&1 || PATH="$PATH:/usr/sbin"
    command -v "$b" >/dev/null 2>&1 || { echo "cannot start a cluster: $b is not installed" >&2; return 3; }
  done
  [ "$(id -u)" -eq 0 ] || { echo "cannot start a cluster: run this as root (sudo $0 up DIR): slurmd starts jobs as their users" >&2; return 3; }
  down  # whatever an earlier `up DIR` left running
  mkdir -p "$dir"/{etc,munge,state,spool,log,run,jobs}
  chmod 700 "$dir/munge"
  [ -s "$dir/munge/munge.key" ] || mungekey --create --keyfile="$dir/munge/munge.key"
  chmod 600 "$dir/munge/munge.key"
  local socket="$dir/munge/munge.socket"
  munged --force --key-file="$dir/munge/munge.key" --socket="$socket" \
    --pid-file="$dir/run/munged.pid" --log-file="$dir/log/munged.log" \
    --seed-file="$dir/munge/munged.seed"

  local host cpus mem ctld_port d_port user
  host=$(hostname -s)
  cpus=$(nproc)
  mem=$(($(awk '/MemTotal/ {print $2}' /proc/meminfo) / 1024 * 9 / 10))
  ctld_port=$(free_port)
  d_port=$(free_port)
  user=${USER:-$(id -un)}
  cat >"$dir/etc/slurm.conf" <<EOF
ClusterName=tarnwick
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$d_port
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/run/slurmctld.pid
SlurmdPidFile=$dir/run/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
DefMemPerCPU=1024
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
ReturnToService=2
SchedulerType=sched/builtin
SlurmctldTimeout=30
SlurmdTimeout=30
KillWait=2
MinJobAge=30
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$mem State=UNKNOWN
PartitionName=main Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF
  export SLURM_CONF="$dir/etc/slurm.conf"
  slurmctld -f "$SLURM_CONF"
  slurmd -f "$SLURM_CONF"

  cat >"$dir/env.sh" <<EOF
export SLURM_CONF="$SLURM_CONF"
export USER="\${USER:-$user}"
EOF
  # resources: ncpus (cores of the job), memory (its memory, "3G"), optional walltime,
  # partition, account and qos. R_LIBS is the caller's library path (the template is
  # brewed in the caller), so that jobs find a private library: setting .libPaths() in
  # the caller does not reach them.
  cat >"$dir/slurm.tmpl" <<'EOF'
#!/bin/bash
#SBATCH --job-name=<%= job.name %>
#SBATCH --output=<%= log.file %>
#SBATCH --nodes=1
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=<%= if (is.null(resources$ncpus)) 1L else resources$ncpus %>
<% flags <- c(memory = "mem", walltime = "time", partition = "partition", account = "account", qos = "qos") -%>
<% for (r in names(flags)) if (!is.null(resources[[r]])) { -%>
#SBATCH --<%= flags[[r]] %>=<%= resources[[r]] %>
<% } -%>
export R_LIBS='<%= paste(.libPaths(), collapse = ":") %>'
Rscript -e 'batchtools::doJobCollection("<%= uri %>")'
EOF

  # Up when the node takes jobs.
  for _ in $(seq 1 100); do
    if sinfo -h -o '%t' 2>/dev/null | grep -qE '^(idle|mix|alloc)'; then
      echo "cluster up: SLURM_CONF=$SLURM_CONF, $cpus CPUs, template $dir/slurm.tmpl"
      return 0
    fi
    sleep 0.2
  done
  echo "cannot start a cluster: the node did not come up (see $dir/log)" >&2
  down
  return 4
}

case "$action" in
  up) up ;;
  down) down ;;
  *) usage ;;
esac
