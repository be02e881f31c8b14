// CPU time of a running process, read from /proc while it runs: what a
// reader spends over a window of its life, without its start-up and exit.
#ifndef BENCH_PROCESS_CPU_H
#define BENCH_PROCESS_CPU_H

#include <sys/types.h>

// Nanoseconds of CPU that the threads process `pid` has now have run, from
// /proc/PID/task/*/schedstat; -1 when that cannot be read. A thread that has
// already ended no longer counts, so take windows in which none ends.
long long cpuNanosOf(pid_t pid);

#endif
