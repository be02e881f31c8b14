// Whether a test may bound a program's resident memory. A sanitizer's
// runtime keeps memory of its own for what the program allocates and frees
// (ASan's quarantine, TSan's shadow and sync state), so resident memory
// grows there with every cycle, leak or not: the figure is printed, the bound
// holds only for a plain build. LeakSanitizer looks for leaks in the ASan
// build instead.
#ifndef TESTS_RESIDENT_MEMORY_H
#define TESTS_RESIDENT_MEMORY_H

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentMemoryBounded = false;
#else
constexpr bool kResidentMemoryBounded = true;
#endif

#endif
