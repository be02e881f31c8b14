// The usbsim script language: one step a line, '#' starts a comment.
//
//   report [HEX ...]        one input report of 0 to 64 bytes, as in "report 01 00 ff"
//   stream N at RATE/s      N generated 64-byte reports, RATE a second
//   pause DURATION          500ms, 2s or 2.5s
//   plug [driver]           plug the device in; with "driver", usbhid holds interface 0
//   unplug                  pull the cable
//   refuse-claim            the next claim of interface 0 fails as busy (another
//                           program holds it; no kernel driver stays bound)
//   fail pipe|overflow|io   the next IN transfer fails with that error
//   sigint                  send SIGINT to the command
//   wait "TEXT" [DURATION]  wait until the command prints TEXT (default: up to 10s)
#ifndef USBSIM_SCRIPT_H
#define USBSIM_SCRIPT_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct Step {
    enum class Kind { Report, Stream, Pause, Plug, Unplug, RefuseClaim, Fail, Sigint, Wait };
    Kind kind;
    int line = 0;
    std::vector<uint8_t> bytes;            // Report
    int count = 0;                         // Stream
    double rate = 0;                       // Stream, reports a second
    std::chrono::milliseconds duration{};  // Pause; Wait: how long at most
    bool kernelDriver = false;             // Plug
    int urbStatus = 0;                     // Fail: a negative errno
    std::string text;                      // Wait
};

struct ParseResult {
    std::vector<Step> steps;
    std::string error;  // "FILE:LINE: what was expected"; empty when the script is good
};

ParseResult parseScript(const std::string& text, const std::string& fileName);

// The built-in demo: a stream, an unplug of about two and a half seconds, the
// reconnect, more reports, then Ctrl-C and the report that ends the last read.
extern const char kDefaultScript[];

// Report `index` of a stream: a counter in bytes 0 and 1, bytes that change
// with it after that, 64 bytes in all.
std::vector<uint8_t> generatedReport(unsigned index);

#endif
