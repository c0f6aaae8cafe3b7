"""CPU time and PSS of processes, read from /proc, for the benchmarks.
A process that has ended counts for nothing."""

import os

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pids):
    """User + system clock ticks so far, by pid, of the processes still there."""
    ticks = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks[pid] = int(fields[11]) + int(fields[12])  # utime + stime
        except OSError:
            pass
    return ticks


def cpu_seconds_so_far(pids):
    return sum(cpu_ticks(pids).values()) / TICKS


def rollup_kib(pids, field):
    """One field of smaps_rollup ("Pss", "Private_Dirty"), added up over `pids`;
    a process that has gone counts nothing."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith(field + ":"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def pss_kib(pids):
    return rollup_kib(pids, "Pss")


def private_dirty_kib(pids):
    """Private dirty memory (Private_Dirty of smaps_rollup), added up."""
    return rollup_kib(pids, "Private_Dirty")
