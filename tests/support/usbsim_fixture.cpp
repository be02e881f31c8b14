/*
 * Builds usbsim's command line for the fixture's transport, bounds its runs in time and plays a
 * recorded run to its end. What differs between transports is looked up by the virtual
 * transport(), so UsbsimOn changes option, refusals and bounds by overriding that one method.
 */
#include "usbsim_fixture.h"

#include <signal.h>

#include <map>

#include "guest/guest_launcher.h"
#include "recorded_run.h"
#include "time_bounds.h"

void Usbsim::SetUp() {
    ASSERT_NE(folder_.path(), "");
    ASSERT_NE(tmp_.path(), "");
}

void Usbsim::TearDown() { EXPECT_EQ(tmp_.left(), "") << "usbsim left these in its $TMPDIR"; }

std::vector<std::string> Usbsim::usbsim(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{USBSIM_PATH};
    const std::string& option = transportOf(transport()).option;
    if (!option.empty()) {
        argv.push_back(option);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::string Usbsim::cannot(std::initializer_list<HostFault> faults) const {
    for (HostFault fault : faults) {
        if (std::string why = cannotMakeHappen(transportOf(transport()), fault); !why.empty()) {
            return why;
        }
    }
    return "";
}

std::chrono::milliseconds Usbsim::within(std::chrono::seconds run) const {
    // The start-up time is added before the scaling, so a slow machine stretches it too: 60 s on
    // Usbip is 220 s before the factor.
    return scaledBound(run + tolerancesOf(transport()).startUp);
}

bool Usbsim::cannotStartHere(int status) {
    return status == kGuestCannotStart;
}

bool Usbsim::playsTheRecordedRun(ChildProcess& sim, const std::string& recordedOutputPath) const {
    using namespace std::chrono_literals;
    recorded::Arrivals arrived;
    // After the last line the status is only polled (0s); without it usbsim gets a second to end,
    // so that its status can tell a skip from a failure.
    const bool lastLine = recorded::untilTheLastLine(sim, within(60s), arrived);
    // untilTheLastLine() also ends at usbsim's end, as when its guest cannot start.
    if (cannotStartHere(sim.waitExit(lastLine ? 0s : 1s))) {
        return false;
    }
    EXPECT_TRUE(lastLine) << sim.stdoutText() << sim.stderrText();
    sim.signal(SIGINT);
    EXPECT_EQ(sim.waitExit(30s), 0) << sim.stderrText();
    recorded::expectTheRecordedLines(sim.stdoutText(), recordedOutputPath);
    return true;
}

