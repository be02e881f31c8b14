// For a module preloaded into a program under test: the program's start-up
// calls the module's aroundMain() in place of main(), with main() to call
// as it likes. A module includes this once. All of it stays the module's own
// (an unnamed namespace), so that two such modules preloaded together each
// wrap what the other hands on, instead of binding to one another's.
#ifndef TESTS_AROUND_MAIN_H
#define TESTS_AROUND_MAIN_H

#include <dlfcn.h>

namespace {

using MainFunction = int (*)(int, char**, char**);
using StartMain = int (*)(MainFunction, int, char**, void (*)(), void (*)(), void (*)(), void*);

// The module's own.
int aroundMain(MainFunction main, int argc, char** argv, char** envp);

MainFunction programsMain = nullptr;

int callAroundMain(int argc, char** argv, char** envp) {
    return aroundMain(programsMain, argc, argv, envp);
}

}  // namespace

extern "C" int __libc_start_main(MainFunction main, int argc, char** argv, void (*init)(), void (*fini)(),
                                 void (*rtldFini)(), void* stackEnd) {
    programsMain = main;
    auto next = reinterpret_cast<StartMain>(dlsym(RTLD_NEXT, "__libc_start_main"));
    return next(callAroundMain, argc, argv, init, fini, rtldFini, stackEnd);
}

#endif
