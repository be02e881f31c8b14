// The processes a test looks for by their command line.
#ifndef TESTS_PROCESSES_H
#define TESTS_PROCESSES_H

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The processes other than this one with `text` in their command line
// (its arguments joined by NUL bytes).
inline std::vector<pid_t> processesNaming(const std::string& text) {
    std::vector<pid_t> found;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) {
        return found;
    }
    while (dirent* entry = readdir(dir)) {
        pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        if (pid <= 0 || pid == getpid()) {
            continue;
        }
        std::ifstream file(std::string("/proc/") + entry->d_name + "/cmdline");
        std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (line.find(text) != std::string::npos) {
            found.push_back(pid);
        }
    }
    closedir(dir);
    return found;
}

#endif
