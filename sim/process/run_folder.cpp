#include "run_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

const char kMark[] = ".live-run.lock";
// The lock is taken under this name and renamed to kMark once held, so that
// a run that looks meanwhile never finds the mark free in a live folder.
const char kMarkBeingTaken[] = ".live-run.lock.new";
const size_t kRandomCharacters = 6;  // mkdtemp's XXXXXX

bool sameFile(int fd, const std::string& path) {
    struct stat open {};
    struct stat named {};
    return fstat(fd, &open) == 0 && stat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

// The lock on `folder`'s mark, -1 with errno set when it cannot be taken.
int takeMark(const std::string& folder) {
    const std::string taking = folder + "/" + kMarkBeingTaken;
    int fd = open(taking.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || rename(taking.c_str(), (folder + "/" + kMark).c_str()) != 0) {
        const int why = errno;
        unlink(taking.c_str());
        close(fd);
        errno = why;
        return -1;
    }
    return fd;
}

// Removes the folders in `parent` named `prefix` and more that a run marked
// and whose mark no process holds any more. Returns their names.
std::vector<std::string> removeFoldersOfKilledRuns(const std::string& parent, const std::string& prefix) {
    std::vector<std::string> candidates;
    if (DIR* folder = opendir(parent.c_str())) {
        while (dirent* entry = readdir(folder)) {
            if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
                candidates.emplace_back(entry->d_name);
            }
        }
        closedir(folder);
    }
    std::vector<std::string> removed;
    for (const std::string& name : candidates) {
        const std::string path = parent + "/" + name;
        struct stat about {};
        if (lstat(path.c_str(), &about) != 0 || !S_ISDIR(about.st_mode) || about.st_uid != geteuid()) {
            continue;  // another user's, or a link to somewhere else
        }
        const std::string mark = path + "/" + kMark;
        int fd = open(mark.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            continue;  // not marked: not a run's, or not yet
        }
        // Held until the folder is gone, so that another run looking at once
        // takes the lock only after that, and then finds no mark by that name.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && sameFile(fd, mark)) {
            std::error_code error;
            std::filesystem::remove_all(path, error);
            if (!error) {
                removed.push_back(name);
            }
        }
        close(fd);
    }
    return removed;
}

}  // namespace

LiveRunMark::LiveRunMark(const char* tool, const std::string& folder) : fd_(takeMark(folder)) {
    if (fd_ < 0) {
        std::fprintf(stderr, "%s: cannot mark %s as a live run's (%s): a later run cannot remove it if this one is killed\n",
                     tool, folder.c_str(), std::strerror(errno));
    }
    const size_t slash = folder.rfind('/');
    const std::string parent = folder.substr(0, slash);
    const std::string name = folder.substr(slash + 1);
    const std::string prefix = name.substr(0, name.size() > kRandomCharacters ? name.size() - kRandomCharacters : 0);
    if (slash == std::string::npos || prefix.empty()) {
        return;
    }
    std::vector<std::string> removed = removeFoldersOfKilledRuns(parent, prefix);
    if (removed.empty()) {
        return;
    }
    std::string names;
    for (const std::string& one : removed) {
        names += " " + one;
    }
    std::fprintf(stderr, "%s: removed from %s what %s left:%s\n", tool, parent.c_str(),
                 removed.size() == 1 ? "a killed run" : "killed runs", names.c_str());
}

LiveRunMark::~LiveRunMark() {
    if (fd_ >= 0) {
        close(fd_);
    }
}
