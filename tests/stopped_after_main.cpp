// Preloaded into a program under test so that a test can see what the
// program itself gives back on its way out, apart from what the end of its
// process gives back for it (a kernel frees every descriptor, and with it
// every claim, of a process that ends): once main() has returned, the
// process stops itself with SIGSTOP, before exit() runs, and goes on to its
// exit when the test sends SIGCONT.
#include <dlfcn.h>
#include <signal.h>

namespace {

using MainFunction = int (*)(int, char**, char**);
using StartMain = int (*)(MainFunction, int, char**, void (*)(), void (*)(), void (*)(), void*);

MainFunction realMain = nullptr;

int mainThenStop(int argc, char** argv, char** envp) {
    const int status = realMain(argc, argv, envp);
    raise(SIGSTOP);
    return status;
}

}  // namespace

extern "C" int __libc_start_main(MainFunction main, int argc, char** argv, void (*init)(), void (*fini)(),
                                 void (*rtldFini)(), void* stackEnd) {
    realMain = main;
    auto real = reinterpret_cast<StartMain>(dlsym(RTLD_NEXT, "__libc_start_main"));
    return real(mainThenStop, argc, argv, init, fini, rtldFini, stackEnd);
}
