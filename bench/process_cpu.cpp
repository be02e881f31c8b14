/*
 * Adds up the CPU time of a process's threads by listing its task directory and reading one
 * schedstat file per thread.
 */
#include "process_cpu.h"

#include <dirent.h>

#include <fstream>
#include <string>

long long cpuNanosOf(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) {
        return -1;
    }
    long long total = 0;
    bool any = false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        // The first field is the time spent on a CPU, in nanoseconds.
        std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
        long long nanos = 0;
        // A thread that ends between the listing and this read is left out; `any` tells a true
        // total of 0 from nothing readable.
        if (schedstat >> nanos) {
            total += nanos;
            any = true;
        }
    }
    closedir(dir);
    return any ? total : -1;
}
