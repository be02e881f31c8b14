// For code under test in the test's own process that writes its lines to
// the process's standard output and error (HIDDev): the test fixture `Base`
// with both captured from SetUp() on, and shown when the test fails.
#ifndef TESTS_CAPTURED_OUTPUT_H
#define TESTS_CAPTURED_OUTPUT_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

template <typename Base>
class CapturingOutput : public Base {
protected:
    using Base::Base;

    void SetUp() override {
        Base::SetUp();
        startCapture();
    }
    void TearDown() override {
        if (capturing) {
            takeOutput();
        }
        if (this->HasFailure()) {
            // Failures reported during the capture went into it; show them.
            std::printf("--- captured standard output ---\n%s--- captured standard error ---\n%s---\n", out.c_str(),
                        err.c_str());
        }
        Base::TearDown();
    }
    void startCapture() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        capturing = true;
    }
    // Ends the capture into `out` and `err`: once a capture, after the object
    // under test is gone when the lines of its threads matter.
    void takeOutput() {
        capturing = false;
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
    }

    bool capturing = false;
    std::string out;
    std::string err;
};

// Whether `condition` holds within `timeout`, asked every 10 ms.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

#endif
