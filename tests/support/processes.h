// The processes a test looks for by what /proc shows of them.
#ifndef TESTS_PROCESSES_H
#define TESTS_PROCESSES_H

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "proc.h"

// The processes other than this one whose /proc/PID/`file` (cmdline,
// environ: strings joined by NUL bytes) holds `text`.
inline std::vector<pid_t> processesWhoseFileHolds(const std::string& file, const std::string& text) {
    return processesWhere([&](pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return pid != getpid() && content.find(text) != std::string::npos;
    });
}

// The processes other than this one with `text` in their command line.
inline std::vector<pid_t> processesNaming(const std::string& text) {
    return processesWhoseFileHolds("cmdline", text);
}

#endif
