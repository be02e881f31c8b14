#include "terminal_child.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

TerminalChild::TerminalChild(const std::vector<std::string>& argv) {
    std::vector<char*> raw;
    for (const std::string& arg : argv) {
        raw.push_back(const_cast<char*>(arg.c_str()));
    }
    raw.push_back(nullptr);
    struct termios mode {};
    cfmakeraw(&mode);
    mode.c_lflag |= ISIG;  // ^C becomes SIGINT, as at a user's terminal
    mode.c_cc[VINTR] = 3;
    pid_ = forkpty(&master_, nullptr, &mode, nullptr);
    if (pid_ == 0) {
        execv(raw[0], raw.data());
        _exit(127);
    }
    if (pid_ > 0) {
        reader_ = std::thread(&TerminalChild::drain, this);
    }
}

TerminalChild::~TerminalChild() {
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        waitExit(std::chrono::seconds(10));
    }
    // drain() ends at EIO once the program, the last holder of the
    // terminal's other side, is gone; the descriptor is closed after that,
    // never under a read.
    if (reader_.joinable()) {
        reader_.join();
    }
    if (master_ >= 0) {
        close(master_);
    }
}

void TerminalChild::drain() {
    char buffer[4096];
    for (;;) {
        ssize_t count = read(master_, buffer, sizeof buffer);
        if (count > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            output_.append(buffer, static_cast<size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            return;
        }
    }
}

bool TerminalChild::type(const std::string& keys) {
    return master_ >= 0 && write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
}

int TerminalChild::waitExit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0 || status_ >= 0) {
        return status_;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        // Short, since the time to exit is what is measured.
        usleep(1000);
    }
}

std::string TerminalChild::output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
}
