#include "usbsim_fixture.h"

const std::string kQueryLine = "[INFO] Query mode,Device disconnected, try to connect.\n";
const std::string kExitLine = "[INFO] HIDDev event thread exit...\n";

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

std::chrono::seconds Usbsim::within(std::chrono::seconds run) const {
    return run + transportOf(transport()).startUp;
}

bool Usbsim::cannotStartHere(int status, const std::string& err) {
    return status == 127 && err.find("(install the package") != std::string::npos;
}

void PrintTo(TransportKind kind, std::ostream* out) {
    switch (kind) {
    case TransportKind::Emulator:
        *out << "Emulator";
        return;
    case TransportKind::Kernel:
        *out << "Kernel";
        return;
    }
    *out << "Unknown";
}

std::string transportName(const testing::TestParamInfo<TransportKind>& info) {
    return testing::PrintToString(info.param);
}
