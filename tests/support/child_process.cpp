/*
 * Starts a program with its standard output and error on pipes, and lets a test wait for its text
 * or its exit. One thread per pipe appends what it reads to a string under mutex_ and notifies
 * changed_, on which the waiting methods sleep. The exit status is taken by polling, and a wait
 * succeeds only after both threads have seen the end of their pipe. Free helpers count text and
 * list descriptors under /proc.
 */
#include "child_process.h"

#include "signals.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern char** environ;

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> extraEnv) {
    int out[2];
    int err[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child; the copies that dup2 makes
    // on 1 and 2 lack the flag and stay open there.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::abort();
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        env.emplace_back(*entry);
    }
    for (const std::string& setting : extraEnv) {
        // The name keeps its '=', so "A=1" replaces "A=0" but leaves "AB=2" alone.
        std::string name = setting.substr(0, setting.find('=') + 1);
        for (auto it = env.begin(); it != env.end();) {
            it = it->compare(0, name.size(), name) == 0 ? env.erase(it) : it + 1;
        }
        env.push_back(setting);
    }
    std::vector<char*> argvPointers;
    for (std::string& arg : argv) {
        argvPointers.push_back(&arg[0]);
    }
    argvPointers.push_back(nullptr);
    std::vector<char*> envPointers;
    for (std::string& setting : env) {
        envPointers.push_back(&setting[0]);
    }
    envPointers.push_back(nullptr);

    // Gives the error as its result, not in errno, and does not search PATH for the program.
    int result = posix_spawn(&pid_, argvPointers[0], &actions, nullptr, argvPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end, the readers would never see the end of the stream.
    close(out[1]);
    close(err[1]);
    if (result != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", argvPointers[0], std::strerror(result));
        std::abort();
    }
    stdoutReader_ = std::thread([this, fd = out[0]] { collect(fd, stdout_); });
    stderrReader_ = std::thread([this, fd = err[0]] { collect(fd, stderr_); });
}

ChildProcess::~ChildProcess() {
    // -1 can also mean that the child was reaped but a stream is still open; status_ tells the two
    // apart, so that a reaped pid is not signalled.
    if (waitExit(std::chrono::milliseconds(0)) == -1 && status_ == -1) {
        kill(pid_, SIGKILL);
    }
    waitExit(std::chrono::seconds(10));
    stdoutReader_.join();
    stderrReader_.join();
}

void ChildProcess::collect(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        // Locked only after the read, which may block for long, so that the texts stay available
        // meanwhile.
        std::lock_guard<std::mutex> lock(mutex_);
        into.append(buffer, static_cast<size_t>(count));
        changed_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    --openStreams_;
    changed_.notify_all();
}

void ChildProcess::signal(int number) {
    kill(pid_, number);
}

void ChildProcess::interrupt() {
    signalBesideTheReader(pid_, SIGINT);
}

int ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (status_ == -1) {
        int status = 0;
        pid_t done = wait4(pid_, &status, WNOHANG, &usage_);
        if (done == pid_) {
            // Death by SIGKILL (9) gives 137. Once set, later calls skip the polling.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // What the child wrote last can still be in the pipes when it is reaped.
    std::unique_lock<std::mutex> lock(mutex_);
    // Both waits share one deadline. Even if it has passed, streams already ended count as
    // success.
    return changed_.wait_until(lock, deadline, [&] { return openStreams_ == 0; }) ? status_ : -1;
}

std::string ChildProcess::stdoutText() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stdout_;
}

std::string ChildProcess::stderrText() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stderr_;
}

bool ChildProcess::waitForStderr(const std::string& text, int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Text that came before the call counts too.
    return changed_.wait_for(lock, timeout, [&] { return countOccurrences(stderr_, text) >= count; });
}

int ChildProcess::openDescriptors() const {
    return openDescriptorsOf("/proc/" + std::to_string(pid_) + "/fd");
}

long ChildProcess::residentKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
        // "VmRSS:" is 6 characters long; atol skips the blanks after it and stops at the unit.
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

int countOccurrences(const std::string& text, const std::string& what) {
    int count = 0;
    // Resumes after each match, so overlaps do not count: "aa" is once in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

int openDescriptorsOf(const std::string& procDir) {
    DIR* dir = opendir(procDir.c_str());
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        // Skips "." and "..", which are not descriptors.
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    // Listing our own descriptors opens one more for the listing itself.
    return procDir == "/proc/self/fd" ? count - 1 : count;
}
