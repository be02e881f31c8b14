#include "watched_run.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "files.h"
#include "proc.h"
#include "run_folder.h"

namespace {

struct StoppingSignal {
    int number;
    const char* name;
};
const StoppingSignal kStoppingSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}};

const char* nameOf(int number) {
    for (const StoppingSignal& stopping : kStoppingSignals) {
        if (stopping.number == number) {
            return stopping.name;
        }
    }
    return "a signal";
}

// Ends every process of the run that is still there. The watcher is their
// subreaper: whatever the run started, in whatever session, comes to it
// once its own parent has gone. A guard among them (run-in-guest's, which
// stops QEMU and removes its run folder once run-in-guest is gone; a
// ChildProcess's, which kills its child) does its work and ends on its own,
// so each is given kOrphansGrace for it; what is still there then is
// killed. Only this thread reaps, so a child found here keeps its pid until
// the wait below. SIGCHLD is blocked, which lets sigtimedwait() wake at each
// end.
constexpr std::chrono::seconds kOrphansGrace{10};

void endEverything() {
    const auto killFrom = std::chrono::steady_clock::now() + kOrphansGrace;
    sigset_t childEnded;
    sigemptyset(&childEnded);
    sigaddset(&childEnded, SIGCHLD);
    for (;;) {
        int status;
        const pid_t ended = waitpid(-1, &status, WNOHANG);
        if (ended < 0 && errno == ECHILD) {
            return;
        }
        if (ended > 0) {
            continue;
        }
        if (std::chrono::steady_clock::now() >= killFrom) {
            for (pid_t child : childrenOf(getpid())) {
                kill(child, SIGKILL);
            }
        }
        const timespec tick{0, 20 * 1000 * 1000};
        sigtimedwait(&childEnded, nullptr, &tick);
    }
}

// Waits for the run's end or a stopping signal; returns the signal's number,
// or 0 when the run ended, its wait() status in `runStatus`.
int watch(pid_t run, const sigset_t& watched, int& runStatus) {
    for (;;) {
        int number = sigwaitinfo(&watched, nullptr);
        if (number == SIGCHLD) {
            int status;
            for (pid_t ended; (ended = waitpid(-1, &status, WNOHANG)) > 0;) {
                if (ended == run) {
                    runStatus = status;
                    return 0;
                }
            }
        } else if (number == SIGTSTP) {
            // Ctrl-Z: the run, in a session of its own, stops with us and goes on with us.
            kill(-run, SIGSTOP);
            raise(SIGSTOP);
            kill(-run, SIGCONT);
        } else if (number > 0) {
            return number;
        }
    }
}

}  // namespace

bool startWatchedRun(int& status) {
    std::string folder = makeTempFolder("usbbench.");
    if (folder.empty()) {
        std::fprintf(stderr, "usbbench: cannot make a folder for the run under $TMPDIR: %s\n", std::strerror(errno));
        status = 1;
        return false;
    }
    // Held by the watcher and, through the fork, by the run: the folder is a
    // live run's until both have gone.
    LiveRunMark mark("usbbench", folder);
    sigset_t watched;
    sigemptyset(&watched);
    for (const StoppingSignal& stopping : kStoppingSignals) {
        sigaddset(&watched, stopping.number);
    }
    sigaddset(&watched, SIGCHLD);
    sigaddset(&watched, SIGTSTP);
    signal(SIGCHLD, SIG_DFL);  // ignored, the run would be reaped for us
    sigset_t before;
    sigprocmask(SIG_BLOCK, &watched, &before);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t watcher = getpid();
    const pid_t run = fork();
    if (run == 0) {
        // Dies with the watcher, even by SIGKILL.
        if (setsid() < 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != watcher) {
            _exit(1);
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        setenv("TMPDIR", folder.c_str(), 1);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        return true;
    }
    int stoppedBy = 0;
    int runStatus = 0;
    if (run < 0) {
        std::fprintf(stderr, "usbbench: cannot start the run: %s\n", std::strerror(errno));
    } else {
        stoppedBy = watch(run, watched, runStatus);
    }
    if (stoppedBy != 0) {
        kill(-run, SIGKILL);
    }
    endEverything();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    if (stoppedBy != 0) {
        // Below the progress line, where the run left it.
        std::fprintf(stderr, "%susbbench: %s: the run, its readers and its device are stopped, its files removed\n",
                     isatty(STDERR_FILENO) ? "\r\033[K" : "", nameOf(stoppedBy));
        // Ended by the signal, so that a shell running usbbench in a loop
        // stops too; without a core file (SIGQUIT), which would be left.
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        signal(stoppedBy, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, stoppedBy);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        raise(stoppedBy);
        status = 128 + stoppedBy;
        return false;
    }
    status = run < 0 ? 1 : exitStatusOf(runStatus);
    return false;
}
