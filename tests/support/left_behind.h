// What a test leaves in its process's own $TMPDIR (see own_tmpdir.h), which
// every gtest suite of ours gets from left_behind.cpp, checked empty once the
// tests have run and removed when the process ends.
#ifndef TESTS_LEFT_BEHIND_H
#define TESTS_LEFT_BEHIND_H

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "own_tmpdir.h"

// The process's own $TMPDIR, "" before the first test.
const std::string& processTmpdir();

// Declared before a test's VirtualDevice, and so destroyed after it: checks
// that what the test added to the process's $TMPDIR, the device's umockdev
// testbed folder above all, went with it. What was left is reported and
// removed, so that the next test is not blamed for it too.
class NothingLeftBehind {
public:
    NothingLeftBehind() : before_(entriesOf(processTmpdir())) {
        EXPECT_NE(processTmpdir(), "") << "the suite runs without a $TMPDIR of its own";
    }
    ~NothingLeftBehind() {
        std::set<std::string> left;
        for (const std::string& name : entriesOf(processTmpdir())) {
            if (before_.count(name) == 0) {
                left.insert(name);
            }
        }
        EXPECT_EQ(listed(left), "") << "left in " << processTmpdir()
                                    << " (an umockdev testbed folder is umockdev.XXXXXX)";
        for (const std::string& name : left) {
            std::error_code ignored;
            std::filesystem::remove_all(processTmpdir() + "/" + name, ignored);
        }
    }
    NothingLeftBehind(const NothingLeftBehind&) = delete;
    NothingLeftBehind& operator=(const NothingLeftBehind&) = delete;

private:
    std::set<std::string> before_;
};

#endif
