// The known cost of the side-by-side run's control: the floor loop built with
// this loop after each line is the copy that must come out that much dearer.
// usbbench times the loop in the guest at the start of a run to pick its
// length, and the copy times it as it runs, under the run's own load, to
// say what it cost.
#ifndef BENCH_SIDE_BY_SIDE_CONTROL_H
#define BENCH_SIDE_BY_SIDE_CONTROL_H

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

// Every step a store and a load the compiler must keep, so that the cost is
// the same in both programs and grows with `iterations` alone.
inline void spendCpu(unsigned long iterations) {
    for (volatile unsigned long i = 0; i < iterations; i = i + 1) {
    }
}

inline long long threadCpuNanos() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// The loop after every report, and once in kEvery reports kTimed times as
// long under the thread's CPU clock, less what the clock's own system calls
// cost (an empty timing just before): they cost a few µs under emulation.
// The median of those timings is the loop's cost under the run's own load.
class KnownCost {
public:
    static constexpr unsigned kEvery = 100;
    static constexpr unsigned kTimed = 10;

    void spend(unsigned long iterations) {
        ++reports_;
        if (reports_ % kEvery != 0 || iterations == 0) {
            spendCpu(iterations);
            steps_ += iterations;
            return;
        }
        long long before = threadCpuNanos();
        long long start = threadCpuNanos();
        spendCpu(kTimed * iterations);
        long long end = threadCpuNanos();
        steps_ += kTimed * iterations;
        timings_.push_back(double(end - start - (start - before)) / double(kTimed * iterations));
    }
    // On standard error, the line that usbbench reads back.
    void report() {
        if (timings_.empty()) {
            return;
        }
        std::sort(timings_.begin(), timings_.end());
        std::fprintf(stderr, "%s%.4f, steps a report: %.1f\n", kLinePrefix, timings_[timings_.size() / 2],
                     double(steps_) / double(reports_));
    }
    static constexpr const char* kLinePrefix = "known cost, ns a step: ";

private:
    unsigned long reports_ = 0;
    unsigned long long steps_ = 0;
    std::vector<double> timings_;
};

// The µs a report that the copy's standard error states it spent in the
// loop; -1 when it does not.
inline double statedMicrosPerReport(const std::string& stderrText) {
    size_t at = stderrText.rfind(KnownCost::kLinePrefix);
    double nanos = -1, steps = -1;
    if (at == std::string::npos ||
        std::sscanf(stderrText.c_str() + at + std::char_traits<char>::length(KnownCost::kLinePrefix),
                    "%lf, steps a report: %lf", &nanos, &steps) != 2) {
        return -1;
    }
    return nanos * steps / 1e3;
}

#endif
