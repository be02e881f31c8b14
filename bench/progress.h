// What the benchmark is doing, on standard error, while it runs.
//
// On a terminal one line is rewritten in place: the step, and how many
// reports it has seen so far. Into a pipe or a file each step is one line,
// without the counts but with the time since the start, so that a log stays
// readable and shows what took long.
#ifndef BENCH_PROGRESS_H
#define BENCH_PROGRESS_H

#include <chrono>
#include <cstdio>
#include <string>

class Progress {
public:
    explicit Progress(std::FILE* out);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Starts a step, e.g. "round 2/3, reportmon, as fast as asked".
    void step(std::string label);
    // How far the step has come; drawn at most a few times a second.
    void count(long done, long total);
    // A message of its own, such as a failed run; the progress line follows it.
    void note(const std::string& message);
    // Takes the progress line off the terminal before other output goes there.
    void clear();

private:
    void draw(const std::string& text);

    std::FILE* out_;
    bool terminal_;
    bool drawn_ = false;
    std::string label_;
    std::string counted_;
    std::chrono::steady_clock::time_point lastDraw_{};
    std::chrono::steady_clock::time_point start_;
};

#endif
