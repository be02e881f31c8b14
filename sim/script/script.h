// The usbsim script language: one step a line, '#' starts a comment.
//
// kScriptHelp below lists the steps; a UTF-8 byte-order mark at the start is
// skipped.
#ifndef SIM_SCRIPT_H
#define SIM_SCRIPT_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct Step {
    enum class Kind { Report, Stream, Pause, Plug, Unplug, RefuseClaim, Fail, Halt, Sigint, Wait };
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
    std::string error;                  // "FILE:LINE: what was expected"; empty when the script is good
    std::vector<std::string> warnings;  // "FILE: what looks wrong", for a good script
};

// The limits of the steps' numbers.
constexpr size_t kMaxReportBytes = 64;
constexpr int kMaxStreamCount = 9999999;
// At the slowest rate the longest stream still ends within the range of the
// clock's nanoseconds, with centuries to spare.
constexpr double kMinStreamRate = 0.01;    // reports a second
constexpr double kMaxStreamRate = 100000;  // reports a second
constexpr long kMaxDurationSeconds = 24 * 3600;
constexpr long kDefaultWaitSeconds = 10;
// A script longer than this is not one a person wrote (a device file, a log).
constexpr size_t kMaxScriptBytes = 1 << 20;

// The steps, one a line, with their limits: for --help.
extern const char kScriptHelp[];

ParseResult parseScript(const std::string& text, const std::string& fileName);
// The steps as a script's text, one a line, that parseScript() reads back.
std::string formatScript(const std::vector<Step>& steps);

// The built-in demo: a stream, an unplug of about two and a half seconds, the
// reconnect, more reports, then Ctrl-C and the report that ends the last read.
extern const char kDefaultScript[];

// Report `index` of a stream: a counter in bytes 0 and 1, bytes that change
// with it after that, 64 bytes in all.
std::vector<uint8_t> generatedReport(unsigned index);

#endif
