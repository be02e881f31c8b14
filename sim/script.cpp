/*
 * Turns the text of a usbsim script into a list of steps, and holds the demo script and the bytes
 * of generated reports. parseScript takes the text line by line: splitWords cuts a line into
 * words, and parseStep picks the step by its first word and fills a fresh Step, with
 * parseDuration, parseCount and parseRate reading the numbers. An error travels up as a string,
 * where empty means good. The first bad line ends the parse and drops the steps gathered before
 * it.
 */
#include "script.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

// A const at namespace scope is private to its source file by default; the extern declaration in
// script.h is what lets others link to this one.
const char kDefaultScript[] = R"(# usbsim's demo: what reportmon does with a device that streams, is pulled and comes back.
plug driver
wait "Kernel Driver Detached!"       # reportmon has the device
stream 150 at 50/s                   # three seconds of reports
unplug
pause 2.5s                           # the query lines go by, once a second
plug driver
wait "Kernel Driver Detached!"       # re-opened
stream 100 at 50/s
sigint                               # Ctrl-C: the read under way still has to return
pause 200ms
report 01 02 03 04 05                # ... with this last report
)";

// Index 258 gives bytes 2 and 1 as the counter, low byte first, then 258 * 7 + 2 * 31 = 1868, kept
// as 76, in byte 2. The whole report repeats after 65536 indexes.
std::vector<uint8_t> generatedReport(unsigned index) {
    std::vector<uint8_t> report(64);
    report[0] = static_cast<uint8_t>(index);
    report[1] = static_cast<uint8_t>(index >> 8);
    for (unsigned i = 2; i < report.size(); ++i) {
        report[i] = static_cast<uint8_t>(index * 7 + i * 31);
    }
    return report;
}

namespace {

// The error text in parseStep spells this limit out as 64, so the two change together.
constexpr size_t kMaxReport = 64;

// Splits a line into words; a word in double quotes may hold spaces.
bool splitWords(const std::string& line, std::vector<std::string>& words, std::string& error) {
    size_t at = 0;
    while (at < line.size()) {
        // getline leaves the '\r' of a CRLF line in place; counting it as a blank keeps it out of
        // the last word.
        if (line[at] == ' ' || line[at] == '\t' || line[at] == '\r') {
            ++at;
        } else if (line[at] == '#') {
            // Only a '#' outside quotes gets here, since the quote branch below steps over a whole
            // quoted text at once.
            break;
        } else if (line[at] == '"') {
            size_t end = line.find('"', at + 1);
            if (end == std::string::npos) {
                error = "a text that starts with \" must end with \"";
                return false;
            }
            // The quotes stay on the word, so that 'wait' can tell a quoted text from a bare word.
            words.push_back(line.substr(at, end - at + 1));
            at = end + 1;
        } else {
            size_t end = line.find_first_of(" \t\r#", at);
            if (end == std::string::npos) {
                end = line.size();
            }
            words.push_back(line.substr(at, end - at));
            at = end;
        }
    }
    return true;
}

bool parseDuration(const std::string& word, std::chrono::milliseconds& duration) {
    double scale;
    std::string number;
    // "ms" has to be tried before "s", because "500ms" ends in 's' too.
    if (word.size() > 2 && word.compare(word.size() - 2, 2, "ms") == 0) {
        scale = 1;
        number = word.substr(0, word.size() - 2);
    } else if (word.size() > 1 && word.back() == 's') {
        scale = 1000;
        number = word.substr(0, word.size() - 1);
    } else {
        return false;
    }
    char* end = nullptr;
    double value = std::strtod(number.c_str(), &end);
    // strtod alone would also take "1e3", "inf" or a sign, which the character check refuses. The
    // upper limit, one day, is tested before the conversion, so the rounded value fits a long.
    if (number.empty() || *end != '\0' || !(value >= 0) || value * scale > 24 * 3600 * 1000.0 ||
        number.find_first_not_of("0123456789.") != std::string::npos) {
        return false;
    }
    duration = std::chrono::milliseconds(static_cast<long>(std::lround(value * scale)));
    return true;
}

bool parseCount(const std::string& word, int& count) {
    // Seven digits at most keep atoi within the range of an int; leading zeros count towards the
    // seven.
    if (word.empty() || word.size() > 7 || word.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    count = std::atoi(word.c_str());
    return true;
}

bool parseRate(const std::string& word, double& rate) {
    if (word.size() < 3 || word.compare(word.size() - 2, 2, "/s") != 0) {
        return false;
    }
    std::string number = word.substr(0, word.size() - 2);
    if (number.find_first_not_of("0123456789.") != std::string::npos) {
        return false;
    }
    char* end = nullptr;
    // A rate out of range is still stored in `rate`; callers go by the return value.
    rate = std::strtod(number.c_str(), &end);
    return *end == '\0' && rate > 0 && rate <= 100000;
}

// Parses one line's words into `step`; returns what was expected, or "".
std::string parseStep(const std::vector<std::string>& words, Step& step) {
    // The caller passes at least one word.
    const std::string& name = words[0];
    const size_t args = words.size() - 1;
    if (name == "report") {
        step.kind = Step::Kind::Report;
        if (args > kMaxReport) {
            return "'report' takes at most 64 bytes, not " + std::to_string(args);
        }
        for (size_t i = 1; i < words.size(); ++i) {
            const std::string& hex = words[i];
            if (hex.size() != 2 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                return "'report' expects bytes as two hex digits (00 to ff), not '" + hex + "'";
            }
            step.bytes.push_back(static_cast<uint8_t>(std::strtoul(hex.c_str(), nullptr, 16)));
        }
        return "";
    }
    if (name == "stream") {
        step.kind = Step::Kind::Stream;
        // The number of words is tested first, so the later operands index only words that exist.
        if (args != 3 || !parseCount(words[1], step.count) || words[2] != "at" || !parseRate(words[3], step.rate)) {
            return "'stream' expects a count and a rate, as in 'stream 100 at 50/s'";
        }
        return "";
    }
    if (name == "pause") {
        step.kind = Step::Kind::Pause;
        if (args != 1 || !parseDuration(words[1], step.duration)) {
            return "'pause' expects one duration, as in 'pause 500ms' or 'pause 2.5s'";
        }
        return "";
    }
    if (name == "plug") {
        step.kind = Step::Kind::Plug;
        if (args > 1 || (args == 1 && words[1] != "driver")) {
            return "'plug' takes nothing or 'driver', not '" + words[1] + "'";
        }
        step.kernelDriver = args == 1;
        return "";
    }
    if (name == "unplug" || name == "refuse-claim" || name == "sigint") {
        step.kind = name == "unplug" ? Step::Kind::Unplug
                    : name == "sigint" ? Step::Kind::Sigint
                                       : Step::Kind::RefuseClaim;
        if (args != 0) {
            return "'" + name + "' takes nothing, not '" + words[1] + "'";
        }
        return "";
    }
    if (name == "fail") {
        step.kind = Step::Kind::Fail;
        // A missing or extra word becomes "", which matches no error name and ends in the message
        // below.
        const std::string error = args == 1 ? words[1] : "";
        if (error == "pipe") {
            step.urbStatus = -EPIPE;
        } else if (error == "overflow") {
            step.urbStatus = -EOVERFLOW;
        } else if (error == "io") {
            step.urbStatus = -EPROTO;
        } else {
            return "'fail' expects one of pipe, overflow or io";
        }
        return "";
    }
    if (name == "wait") {
        step.kind = Step::Kind::Wait;
        // The default goes in first; parseDuration replaces it only when a good duration follows
        // the text.
        step.duration = std::chrono::seconds(10);
        // Fewer than three characters means the quotes hold nothing. Testing the opening quote is
        // enough, as splitWords refuses a text without its closing one.
        if (args < 1 || args > 2 || words[1].size() < 3 || words[1].front() != '"' ||
            (args == 2 && !parseDuration(words[2], step.duration))) {
            return "'wait' expects a non-empty text in double quotes and an optional duration, as in "
                   "'wait \"Data read\" 5s'";
        }
        step.text = words[1].substr(1, words[1].size() - 2);
        return "";
    }
    return "unknown step '" + name +
           "'; expected report, stream, pause, plug, unplug, refuse-claim, fail, sigint or wait";
}

}  // namespace

ParseResult parseScript(const std::string& text, const std::string& fileName) {
    ParseResult result;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        std::vector<std::string> words;
        std::string error;
        // Each line needs a new Step: 'report' appends to its bytes, and fields a step does not
        // set must keep their defaults.
        Step step{};
        step.line = number;
        // Blank and comment lines yield no words and skip parseStep, which reads words[0]; they
        // still count in the line number.
        if (splitWords(line, words, error) && !words.empty()) {
            error = parseStep(words, step);
        }
        if (!error.empty()) {
            result.steps.clear();
            result.error = fileName + ":" + std::to_string(number) + ": " + error;
            return result;
        }
        if (!words.empty()) {
            result.steps.push_back(step);
        }
    }
    return result;
}
