// How many processors this process may keep busy: its CPU affinity, bounded
// by the CPU quota of its cgroup and of the cgroup's ancestors. Containers
// and CI runners give a process many visible processors and a quota of a
// few; threads beyond the quota only wait for their turn.
#pragma once

// min(affinity, quota / period rounded up, over every cgroup from the
// process's own up to the root of its hierarchy: cgroup v2 cpu.max, v1
// cpu.cfs_quota_us and cpu.cfs_period_us), at least 1. proc_root and
// sys_root stand for /proc and /sys (the tests give made-up trees); a file
// that is missing or not understood sets no limit.
int processor_count(const char *proc_root, const char *sys_root, int affinity);

// The processors in the calling thread's affinity mask (at least 1).
int affinity_count(void);

// The threads that the whole machine has ready to run at this moment (the
// first number of the fourth field of proc_root/loadavg, "4/312"), or -1
// when it cannot be read.
int runnable_threads(const char *proc_root);

// The processors of the machine (online), whatever this process may use.
int machine_processors(void);
