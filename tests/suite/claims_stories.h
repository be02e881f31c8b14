// The stories of claims and of whose transfers a program gets, told to the
// device's usbfs file as a program does, on every transport: the emulator's
// usbfs must do what a real kernel's does. Each test binary instantiates
// them for the transports it serves:
//   INSTANTIATE_TEST_SUITE_P(, ClaimStories, testing::Values(TransportKind::...), claimStoriesName);
#ifndef TESTS_SUITE_CLAIMS_STORIES_H
#define TESTS_SUITE_CLAIMS_STORIES_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transports.h"
#include "virtual_device.h"

class ClaimStories : public testing::TestWithParam<TransportKind> {
protected:
    ClaimStories() : transport(transportOf(GetParam())), device(transportFactory(GetParam())) {}
    void SetUp() override;
    void TearDown() override;

    // Plugs the device in and finds its usbfs file.
    void plug(bool kernelDriver);
    // The device's usbfs file opened anew, as another program would: -1 when it cannot be.
    int open();

    const TransportInfo& transport;
    VirtualDevice device;
    std::string node;
    std::vector<int> opened;  // closed at the end of the test
};

// "Emulator", "Kernel".
std::string claimStoriesName(const testing::TestParamInfo<TransportKind>& info);

#endif
