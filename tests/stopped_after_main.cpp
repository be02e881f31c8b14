// Preloaded into a program under test so that a test can see what the
// program itself gives back on its way out, apart from what the end of its
// process gives back for it (a kernel frees every descriptor, and with it
// every claim, of a process that ends): once main() has returned, the
// process stops itself with SIGSTOP, before exit() runs, and goes on to its
// exit when the test sends SIGCONT.
#include <signal.h>

#include "support/around_main.h"

namespace {

int aroundMain(MainFunction main, int argc, char** argv, char** envp) {
    const int status = main(argc, argv, envp);
    raise(SIGSTOP);
    return status;
}

}  // namespace
