// The stories of claims and of whose transfers a program gets, told to the
// device's usbfs file as a program does, on every transport: the emulator's
// usbfs must do what a real kernel's does.
#ifndef TESTS_SUITE_CLAIMS_STORIES_H
#define TESTS_SUITE_CLAIMS_STORIES_H

#include <string>
#include <vector>

#include "transport_fixture.h"

class ClaimStories : public TransportTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs the device in and finds its usbfs file.
    void plugAndFind(bool kernelDriver);
    // The device's usbfs file opened anew, as another program would: -1 when it cannot be.
    int open();

    std::string node;
    std::vector<int> opened;  // closed at the end of the test
};

#endif
