#!/bin/bash
# Checks the Slurm example on a single-node Slurm set up on this machine
# (Debian's slurm-wlm, as root): writes a minimal slurm.conf for this host,
# starts munge, slurmctld and slurmd, submits a small growth batch as 3 shards
# plus the merge, waits, and compares the merged files with the serial
# `ccnmodel --independent` batch. Not part of `make test`.
# Usage: check-local-slurm.sh path/to/ccnmodel
set -euo pipefail
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if ! command -v slurmctld >/dev/null; then
    # The package lists may be empty or stale on a fresh machine: read them
    # anew once before giving up.
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends slurm-wlm ||
        { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends slurm-wlm; } ||
        { echo "check-local-slurm: could not install slurm-wlm with apt (see above)" >&2; exit 1; }
fi
host=$(hostname -s)
cpus=$(nproc)
mkdir -p /etc/slurm /var/spool/slurmctld /var/spool/slurmd /var/log/slurm /run/munge
cat > /etc/slurm/slurm.conf <<CONF
ClusterName=ccncheck
SlurmctldHost=$host
AuthType=auth/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
SlurmUser=root
SlurmdUser=root
StateSaveLocation=/var/spool/slurmctld
SlurmdSpoolDir=/var/spool/slurmd
SlurmctldLogFile=/var/log/slurm/slurmctld.log
SlurmdLogFile=/var/log/slurm/slurmd.log
NodeName=$host CPUs=$cpus State=UNKNOWN
PartitionName=debug Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
[ -f /etc/munge/munge.key ] || /usr/sbin/mungekey --create >/dev/null 2>&1 || \
    dd if=/dev/urandom of=/etc/munge/munge.key bs=1024 count=1 2>/dev/null
chown munge:munge /etc/munge/munge.key 2>/dev/null || true
chmod 400 /etc/munge/munge.key
pgrep -x munged >/dev/null || su -s /bin/sh munge -c /usr/sbin/munged 2>/dev/null || /usr/sbin/munged --force
pgrep -x slurmctld >/dev/null || slurmctld
pgrep -x slurmd >/dev/null || slurmd
for _ in $(seq 30); do sinfo -h -o %T 2>/dev/null | grep -q idle && break; sleep 1; done
sinfo

work=$(mktemp -d /tmp/ccnslurm.XXXXXX)
cp "$root/examples/growth/ammonium_sulphate.ion" "$root/examples/growth/GrowthModelInputs.dat" "$work/"
# a coarse grid keeps the check short
sed 's/^50 50$/30 20/' "$root/examples/growth/settings.inp" > "$work/settings.inp"
mkdir "$work/serial"
cp "$work"/*.ion "$work"/*.dat "$work"/settings.inp "$work/serial/"
(cd "$work/serial" && "$exe" --independent ammonium_sulphate.ion >/dev/null)

cd "$work"
CCNMODEL=$exe bash "$here/submit.sh" ammonium_sulphate.ion 3
for _ in $(seq 300); do [ -z "$(squeue -h)" ] && break; sleep 1; done
sacct -X -o JobID,JobName,State,ExitCode 2>/dev/null || true
status=0
for f in ammonium_sulphate.res ammonium_sulphate.log CenterlineSS.txt CenterlineDaq.txt CenterlineU.txt; do
    if cmp -s "$f" "serial/$f"; then echo "same: $f"; else echo "DIFFERENT: $f"; status=1; fi
done
echo "work folder: $work"
exit $status
