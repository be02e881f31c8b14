// What /proc tells about processes: our own executable, a process's open
// descriptors, memory and CPU time, the members of a process group, the children of a process.
#ifndef SIM_PROC_H
#define SIM_PROC_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// The path of the running program, "" when /proc cannot tell.
std::string selfExecutable();
// The entries of a /proc/PID/fd folder; "/proc/self/fd" leaves out the one
// that listing it opens. -1 when the folder cannot be read.
int openDescriptorsOf(const std::string& procDir);
// A field of /proc/PID/status given in KiB ("VmRSS", "VmHWM", "RssAnon"),
// -1 when it cannot be read.
long statusKiBOf(pid_t pid, const std::string& field);
// VmRSS of process `pid` in KiB, -1 when it cannot be read.
long residentKiBOf(pid_t pid);
// Nanoseconds of CPU that the threads process `pid` has now have run, from
// /proc/PID/task/*/schedstat; -1 when that cannot be read. A thread that has
// already ended no longer counts, so take windows in which none ends.
long long cpuNanosOf(pid_t pid);
// Waits `window` and returns the share of one core that `pid` spent on a CPU
// meanwhile (0.5: half a core), or -1 when its CPU time cannot be read.
double cpuShareOver(pid_t pid, std::chrono::milliseconds window);
// The same for each of `pids`, over one window.
std::vector<double> cpuSharesOver(const std::vector<pid_t>& pids, std::chrono::milliseconds window);
// The processes for which `wanted` holds, this one included.
std::vector<pid_t> processesWhere(const std::function<bool(pid_t pid)>& wanted);
// The processes whose process group is `group`.
std::vector<pid_t> processesInGroup(pid_t group);
// The processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent);

#endif
