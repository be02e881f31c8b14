// Whole runs of usbsim, each with a folder of the test's own for its scripts
// and another as usbsim's $TMPDIR: whatever usbsim leaves there (the umockdev
// testbed, a guest's files) fails the test. UsbsimOn runs on the transport
// given as its parameter, so that one story serves every transport.
#ifndef TESTS_USBSIM_FIXTURE_H
#define TESTS_USBSIM_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "own_tmpdir.h"
#include "transports.h"

extern const std::string kQueryLine;
extern const std::string kExitLine;

class Usbsim : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string writeScript(const std::string& name, const std::string& text) const { return folder_.write(name, text); }
    std::string path(const std::string& name) const { return folder_ / name; }

    // The transport the runs are on.
    virtual TransportKind transport() const { return TransportKind::Emulator; }
    // usbsim's command line on the transport: its option, then `args`.
    std::vector<std::string> usbsim(const std::vector<std::string>& args) const;
    // `run`, and the longest the transport may take to start one.
    std::chrono::seconds within(std::chrono::seconds run) const;
    // Whether usbsim, ended with `status` and `err`, could not start its
    // transport here (no QEMU, no kernel image): the test is then skipped.
    static bool cannotStartHere(int status, const std::string& err);

    TempFolder folder_{"usbsim-test"};

private:
    OwnTmpdir tmp_{"usbsim-tmp"};
};

class UsbsimOn : public Usbsim, public testing::WithParamInterface<TransportKind> {
protected:
    TransportKind transport() const override { return GetParam(); }
};

// "Emulator", "Kernel": how a test's name says its transport, and how gtest
// (and so CTest's name of the test) prints the parameter.
std::string transportName(const testing::TestParamInfo<TransportKind>& info);
void PrintTo(TransportKind kind, std::ostream* out);

#endif
