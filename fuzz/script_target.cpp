// The script parser on any text. What must hold: an error names the file and
// a line the text has, and comes without steps; a script that parses keeps
// every step within the limits the help gives, in the order of its lines, and
// each stream's pacing stays within the clock's range.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "fuzz_targets.h"
#include "script.h"

namespace {

const char kFileName[] = "fuzz.txt";

// The lines std::getline finds: a last line without its newline counts.
int lineCount(const std::string& text) {
    int lines = 0;
    for (char c : text) {
        lines += c == '\n';
    }
    return lines + (!text.empty() && text.back() != '\n');
}

void checkError(const ParseResult& result, const std::string& text) {
    const std::string prefix = std::string(kFileName) + ":";
    fuzzCheck(result.error.compare(0, prefix.size(), prefix) == 0, "an error starts with the file's name");
    char* end = nullptr;
    const long line = std::strtol(result.error.c_str() + prefix.size(), &end, 10);
    fuzzCheck(end != result.error.c_str() + prefix.size() && *end == ':', "an error names a line");
    fuzzCheck(line >= 1 && line <= lineCount(text), "an error names a line the script has");
    fuzzCheck(result.steps.empty(), "a script with an error has no steps");
}

void checkStep(const Step& step) {
    const auto kMaxDuration = std::chrono::seconds(kMaxDurationSeconds);
    switch (step.kind) {
    case Step::Kind::Report:
        fuzzCheck(step.bytes.size() <= kMaxReportBytes, "a report holds at most 64 bytes");
        break;
    case Step::Kind::Stream: {
        fuzzCheck(step.count >= 0 && step.count <= kMaxStreamCount, "a stream's count is within its limits");
        fuzzCheck(step.rate >= kMinStreamRate && step.rate <= kMaxStreamRate, "a stream's rate is within its limits");
        // The runner paces report n at start + n / rate seconds, in steady_clock's units.
        const double lastDueNanoseconds = step.count / step.rate * 1e9;
        fuzzCheck(lastDueNanoseconds < 1e18, "a stream's pacing fits the clock, with room for its start");
        break;
    }
    case Step::Kind::Pause:
        fuzzCheck(step.duration.count() >= 0 && step.duration <= kMaxDuration, "a pause is within its limits");
        break;
    case Step::Kind::Wait:
        fuzzCheck(step.duration.count() >= 0 && step.duration <= kMaxDuration, "a wait's duration is within its limits");
        fuzzCheck(!step.text.empty() && step.text.find('"') == std::string::npos, "a wait's text is not empty");
        break;
    case Step::Kind::Fail:
        fuzzCheck(step.urbStatus == -EPIPE || step.urbStatus == -EOVERFLOW || step.urbStatus == -EPROTO,
                  "a fail is one of pipe, overflow or io");
        break;
    case Step::Kind::Describe:
        fuzzCheck(statedDescriptorProblem({step.descriptorType, step.descriptorIndex, step.languageId, step.bytes}).empty(),
                  "a stated descriptor holds together");
        break;
    default:
        break;  // plug, unplug, refuse-claim and sigint carry nothing to check
    }
}

}  // namespace

void fuzzScript(const uint8_t* data, size_t size) {
    // usbsim reads no more than this.
    if (size > kMaxScriptBytes) {
        return;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    const ParseResult result = parseScript(text, kFileName);
    if (!result.error.empty()) {
        checkError(result, text);
        return;
    }
    int previousLine = 0;
    for (const Step& step : result.steps) {
        fuzzCheck(step.line > previousLine && step.line <= lineCount(text), "steps come in the order of their lines");
        previousLine = step.line;
        checkStep(step);
    }
}
