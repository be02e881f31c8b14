// The ids the emulated device answers with, and the ones its users look for.
#ifndef SIM_DEVICE_IDS_H
#define SIM_DEVICE_IDS_H

#include <cstdint>

constexpr uint16_t kDeviceVendorId = 0x2833;
constexpr uint16_t kDeviceProductId = 0x0002;

#endif
