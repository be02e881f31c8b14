// Every story a transport cannot serve, and the check that the tests skip
// exactly these (see listed_skips.h). A new story that cannot run somewhere
// adds its line here.
#include "listed_skips.h"

#include "transport_tolerances.h"

#include <cstring>
#include <vector>

namespace {

// Each of these turns a transport into the words for what it cannot do, or an empty string if it
// can. They have one signature so that the list can hold them as function pointers.
std::string noHaltRequests(const TransportInfo& transport) { return tolerancesOf(transport.kind).whyNoHaltRequests; }
std::string cannotRefuseClaim(const TransportInfo& transport) {
    return cannotMakeHappen(transport, HostFault::RefuseClaim);
}
std::string cannotFailDetach(const TransportInfo& transport) { return tolerancesOf(transport.kind).whyNoRefusedDetach; }
std::string cannotFailTransfer(const TransportInfo& transport) {
    return cannotMakeHappen(transport, HostFault::FailTransfer);
}
// One line per story and transport, so a story that two transports cannot serve stands here twice.
// The reason is a function, called only when the check runs, so its text follows the transport's
// tolerances instead of being copied here.
const std::vector<ListedSkip> kListedSkips = {
    {"ClaimStories.ARefusedDetachLeavesTheInterfaceToTheDriver", TransportKind::Usbip, cannotFailDetach},
    {"ClaimStories.ARefusedDetachLeavesTheInterfaceToTheDriver", TransportKind::Gadget, cannotFailDetach},
    {"DeviceStories.TheDeviceSeesTheHostsClearHalts", TransportKind::Gadget, noHaltRequests},
    {"ReportmonStories.TransferErrorsPrintNothingAndTheReadGoesOn", TransportKind::Gadget, cannotFailTransfer},
    {"UsblinkStories.AWriteToAHaltedOutEndpointClearsItForTheNext", TransportKind::Gadget, noHaltRequests},
    {"UsbsimOn.AScriptDrivesTheKernelDriverClaimsAndTransferErrors", TransportKind::Gadget, cannotRefuseClaim},
    {"UsbsimOn.AReaderGetsTheReportsAndFailuresInTheOrderOfTheScript", TransportKind::Gadget, cannotFailTransfer},
};

// For a parameterized test name() already ends in "/" and the parameter's name, so this gives the
// "Suite.Story/Transport" that listedSkipOf() compares.
std::string nameOf(const testing::TestInfo& test) {
    return std::string(test.test_suite_name()) + "." + test.name();
}

// The message of the test's skip, and whether it skipped at all.
bool skipMessage(const testing::TestResult& result, std::string& message) {
    for (int i = 0; i < result.total_part_count(); ++i) {
        const testing::TestPartResult& part = result.GetTestPartResult(i);
        if (part.skipped()) {
            message = part.message();
            return true;
        }
    }
    return false;
}

// Once every test of the process has run: a failure here fails the process.
class ListedSkipsEnvironment : public testing::Environment {
public:
    void TearDown() override {
        const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
        for (int s = 0; s < unit.total_test_suite_count(); ++s) {
            const testing::TestSuite& suite = *unit.GetTestSuite(s);
            for (int t = 0; t < suite.total_test_count(); ++t) {
                const testing::TestInfo& test = *suite.GetTestInfo(t);
                // A test left out by a filter has not skipped or run, so a listed story is not
                // reported as having run when only some tests were chosen.
                if (test.should_run()) {
                    check(nameOf(test), *test.result());
                }
            }
        }
    }

private:
    static void check(const std::string& name, const testing::TestResult& result) {
        const ListedSkip* listed = listedSkipOf(name);
        std::string message;
        const bool skipped = skipMessage(result, message);
        // rfind() from position 0 can match only at the start, so this asks whether the message
        // begins with the prefix.
        const bool unable = skipped && message.rfind(kUnableToServe, 0) == 0;
        if (listed == nullptr) {
            EXPECT_FALSE(unable) << name << " skipped, but is not listed in tests/support/listed_skips.cpp: "
                                 << message;
            return;
        }
        const std::string reason = listed->reason(transportOf(listed->transport));
        // An empty reason must fail here, since find() further down would find an empty string in
        // any message.
        EXPECT_NE(reason, "") << name << " is listed as skipped, but its transport can do what it needs";
        if (!skipped) {
            ADD_FAILURE() << name << " is listed as skipped in tests/support/listed_skips.cpp, but ran";
        } else if (unable) {
            EXPECT_NE(message.find(reason), std::string::npos)
                << name << " skipped for another reason than the listed one (" << reason << "): " << message;
        }
    }
};

// The variable exists for its initializer, which registers the environment before main() runs the
// tests; gtest owns and deletes the object.
[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new ListedSkipsEnvironment);

}  // namespace

const ListedSkip* listedSkipOf(const std::string& testName) {
    for (const ListedSkip& skip : kListedSkips) {
        // For the DeviceStories line this builds "DeviceStories.TheDeviceSeesTheHostsClearHalts/"
        // plus the name in the Gadget tolerances, which therefore has to equal the test's
        // parameter name.
        const std::string name = std::string(skip.story) + "/" + tolerancesOf(skip.transport).name;
        if (name == testName) {
            return &skip;
        }
    }
    return nullptr;
}
