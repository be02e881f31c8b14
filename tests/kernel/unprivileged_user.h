// A command run as a user who owns none of the build: root ignores file
// modes, so a folder that others cannot write is tried as `nobody`, through
// setpriv(1), with no groups (no /dev/kvm either: its guest runs under
// software emulation).
#ifndef TESTS_KERNEL_UNPRIVILEGED_USER_H
#define TESTS_KERNEL_UNPRIVILEGED_USER_H

#include <unistd.h>

#include <string>
#include <vector>

#include "child_process.h"

constexpr uid_t kNobody = 65534;

// `command` run as nobody; empty, with the reason in `whyNot`, when this
// process cannot make itself nobody or nobody cannot run `command[0]`.
inline std::vector<std::string> asNobody(std::vector<std::string> command, std::string& whyNot) {
    if (geteuid() != 0) {
        whyNot = "only root can run a command as nobody";
        return {};
    }
    std::vector<std::string> argv{"setpriv", "--reuid=" + std::to_string(kNobody),
                                  "--regid=" + std::to_string(kNobody), "--clear-groups", "--"};
    ChildOptions options;
    options.searchPath = true;
    std::vector<std::string> probe = argv;
    probe.insert(probe.end(), {"test", "-x", command[0]});
    ChildRun run = ChildProcess::run(probe, options);
    if (run.status != 0) {
        whyNot = "setpriv cannot run " + command[0] + " as nobody: status " + std::to_string(run.status) + " " + run.err;
        return {};
    }
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

#endif
