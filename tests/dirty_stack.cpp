// Preloaded into a program under test so that main() starts on a stack that
// holds no zeros: 64 KiB below main's caller are filled with 0xa5 just before
// main is called, so a local that main (or a function inlined into it) reads
// before writing shows 0xa5 bytes, in every run, instead of whatever the
// start-up code happened to leave there.
#include <cstddef>

#include "support/around_main.h"

namespace {

constexpr std::size_t kDirtyBytes = 64 * 1024;
constexpr unsigned char kGarbage = 0xa5;

volatile unsigned char lastByte;  // read, so that the filling is not dropped

// Not inlined, so its frame lies where main's frame will be once it returns.
__attribute__((noinline)) void dirtyTheStackBelow() {
    volatile unsigned char area[kDirtyBytes];
    for (std::size_t i = 0; i < kDirtyBytes; ++i) {
        area[i] = kGarbage;
    }
    lastByte = area[kDirtyBytes - 1];
}

int aroundMain(MainFunction main, int argc, char** argv, char** envp) {
    dirtyTheStackBelow();
    return main(argc, argv, envp);
}

}  // namespace
