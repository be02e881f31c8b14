/*
 * Sends a signal to a thread of a process other than its main one, or to the process as a whole.
 */
#include "signals.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int signalBesideTheReader(pid_t pid, int number) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    pid_t other = 0;
    if (dir != nullptr) {
        while (dirent* entry = readdir(dir)) {
            // The entries "." and ".." give 0 and are passed over; the main thread's id equals the
            // pid.
            pid_t tid = static_cast<pid_t>(std::atol(entry->d_name));
            if (tid > 0 && tid != pid) {
                other = tid;
                break;
            }
        }
        closedir(dir);
    }
    if (other > 0 && syscall(SYS_tgkill, pid, other, number) == 0) {
        return 0;
    }
    return kill(pid, number);
}
