// The lines reportmon prints besides its reports, as the tests compare them.
#ifndef TESTS_REPORTMON_LINES_H
#define TESTS_REPORTMON_LINES_H

#include <string>

inline const std::string kQueryLine = "[INFO] Query mode,Device disconnected, try to connect.\n";
inline const std::string kExitLine = "[INFO] HIDDev event thread exit...\n";
// What reportmon prints when it takes interface 0 from the kernel's driver.
inline const std::string kDetached = "Kernel Driver Active\nKernel Driver Detached!\n";

#endif
