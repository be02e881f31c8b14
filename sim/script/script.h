// The usbsim script language: one step a line, '#' starts a comment.
//
// scriptSteps() below has a row for each step, from which its help, its
// parsing and its text come; a UTF-8 byte-order mark at the start is skipped.
#ifndef SIM_SCRIPT_H
#define SIM_SCRIPT_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "descriptors.h"

struct Step {
    // Wait last: kStepKinds counts them.
    enum class Kind { Describe, Report, Stream, Pause, Plug, Unplug, RefuseClaim, Fail, Halt, Sigint, Wait };
    Kind kind;
    int line = 0;
    std::vector<uint8_t> bytes;            // Report; Describe: the whole descriptor, as on the wire
    uint8_t descriptorType = 0;            // Describe: USB_DT_DEVICE, USB_DT_CONFIG, USB_DT_STRING or HID_DT_REPORT
    uint8_t descriptorIndex = 0;           // Describe: a string's index
    uint16_t languageId = 0;               // Describe: a string's language (0 for string 0)
    int count = 0;                         // Stream
    double rate = 0;                       // Stream, reports a second
    std::chrono::milliseconds duration{};  // Pause; Wait: how long at most
    bool kernelDriver = false;             // Plug
    bool afterReads = false;               // Unplug: once the host has read what is queued
    int urbStatus = 0;                     // Fail: a negative errno
    std::string text;                      // Wait
};

constexpr size_t kStepKinds = static_cast<size_t>(Step::Kind::Wait) + 1;

// A step of the language: how it is written, read and written back.
struct StepSyntax {
    const char* name;   // its first word
    Step::Kind kind;
    const char* usage;  // how --help writes it: "stream N at RATE/s"
    const char* help;   // what it does, as --help's lines beside the usage
    const char* words;  // its other fixed words, space-separated ("at /s"), for the fuzz dictionary
    // Reads the line's words (words[0] is the name) into `step`, whose kind
    // is set; returns what was expected, or "".
    std::string (*parse)(const std::vector<std::string>& words, Step& step);
    // The line that parse() reads back into the same step.
    std::string (*format)(const Step& step);
};

// Every step, in the order the parser's errors list them.
const std::vector<StepSyntax>& scriptSteps();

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
std::string scriptHelp();

ParseResult parseScript(const std::string& text, const std::string& fileName);
// The descriptors the Describe steps state, for withStated().
std::vector<StatedDescriptor> statedDescriptors(const std::vector<Step>& steps);

// The steps as a script's text, one a line, that parseScript() reads back.
std::string formatScript(const std::vector<Step>& steps);

// The built-in demo: a stream, an unplug of about two and a half seconds, the
// reconnect, more reports, then Ctrl-C and the report that ends the last read.
extern const char kDefaultScript[];

// Report `index` of a stream: a counter in bytes 0 and 1, bytes that change
// with it after that, 64 bytes in all.
std::vector<uint8_t> generatedReport(unsigned index);

#endif
