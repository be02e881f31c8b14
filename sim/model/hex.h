// Numbers and bytes in lower-case hex, as sysfs, usbmon and the scripts
// write them.
#ifndef SIM_HEX_H
#define SIM_HEX_H

#include <cstdint>
#include <string>
#include <vector>

// `value` in at least `digits` hex digits, zeros in front: hex(0x2833, 4) is
// "2833", hex(1, 2) is "01".
std::string hex(unsigned value, int digits);

// Every byte as two hex digits, `before` ahead of each:
// hexBytes({0x0a, 0xff}) is "0aff", hexBytes({0x0a, 0xff}, " ") is " 0a ff".
std::string hexBytes(const std::vector<uint8_t>& bytes, const std::string& before = "");

#endif
