// Whole runs of usbsim, each with a folder of the test's own for its scripts
// and another as usbsim's $TMPDIR: whatever usbsim leaves there (the umockdev
// testbed, a guest's files) fails the test. UsbsimOn runs on the transport
// given as its parameter, so that one story serves every transport.
#ifndef TESTS_USBSIM_FIXTURE_H
#define TESTS_USBSIM_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "own_tmpdir.h"
#include "reportmon_lines.h"
#include "transport_names.h"
#include "transports.h"


class Usbsim : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string writeScript(const std::string& name, const std::string& text) const { return folder_.write(name, text); }
    std::string path(const std::string& name) const { return folder_ / name; }
    // usbsim's $TMPDIR.
    const std::string& tmpdir() const { return tmp_.path(); }

    // The transport the runs are on.
    virtual TransportKind transport() const { return TransportKind::Emulator; }
    // usbsim's command line on the transport: its option, then `args`.
    std::vector<std::string> usbsim(const std::vector<std::string>& args) const;
    // Why the transport cannot make one of `faults` happen (a script with
    // its step is refused there); empty when it can make them all.
    std::string cannot(std::initializer_list<HostFault> faults) const;
    // `run`, and the longest the transport may take to start one, stretched
    // by the machine's factor (time_bounds.h).
    std::chrono::milliseconds within(std::chrono::seconds run) const;
    // Whether usbsim, ended with `status`, could not start its transport
    // here (no QEMU, no kernel image): the test is then skipped.
    static bool cannotStartHere(int status);
    // Lets `sim`, a replay of the recording with reportmon as its COMMAND,
    // run until reportmon has printed the recorded run's last line, ends it
    // with a Ctrl-C and expects the lines of the file at `recordedOutputPath`;
    // false where the transport cannot start here (the test is then skipped).
    bool playsTheRecordedRun(ChildProcess& sim, const std::string& recordedOutputPath) const;

    TempFolder folder_{"usbsim-test"};

private:
    OwnTmpdir tmp_{"usbsim-tmp"};
};

class UsbsimOn : public Usbsim, public testing::WithParamInterface<TransportKind> {
protected:
    TransportKind transport() const override { return GetParam(); }
};

#endif
