/*
 * Turns the text of a usbsim script into a list of steps, and a list of steps back into text. The
 * table kSteps drives both directions: each row ties a step's name and kind to its help, its
 * parser and its formatter. parseScript splits each line into words, lets parseStep pick the row
 * by the first word, and after the last line checks the rules that span several steps. The parsers
 * return "" or what they expected, and parseScript puts the file and line in front of that. The
 * help text and the list in the unknown-step message are built from the same table.
 */
#include "script.h"
#include "hex.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>

#include "device_ids.h"
#include "visible.h"

// A raw string, so the quotes around the wait texts need no escapes; a closing parenthesis
// directly followed by a double quote would end it early. It is written in the language parsed
// below, so a change to a step's syntax has to be made here too.
const char kDefaultScript[] = R"(# usbsim's demo: what reportmon does with a device that streams, is pulled and comes back.
plug driver
wait "Kernel Driver Detached!"       # opened, the kernel driver detached; the claim comes next
stream 150 at 50/s                   # three seconds of reports; they queue until reportmon reads
unplug after-reads                   # once reportmon has read them all, on any machine
pause 2.5s                           # the query lines go by, once a second
plug driver
wait "Kernel Driver Detached!"       # re-opened
stream 100 at 50/s
sigint                               # Ctrl-C: the read under way still has to return
pause 200ms
report 01 02 03 04 05                # ... with this last report
)";

// Bytes 0 and 1 hold the low 16 bits of the index, low byte first, so reports repeat after 65536.
// Index 300 gives 0x2c 0x01, and byte 2 is 300 * 7 + 2 * 31 = 2162, of which the cast keeps 0x72.
std::vector<uint8_t> generatedReport(unsigned index) {
    std::vector<uint8_t> report(64);
    report[0] = static_cast<uint8_t>(index);
    report[1] = static_cast<uint8_t>(index >> 8);
    for (unsigned i = 2; i < report.size(); ++i) {
        // Unsigned arithmetic wraps and the cast keeps the low 8 bits, so a large index needs no
        // special case.
        report[i] = static_cast<uint8_t>(index * 7 + i * 31);
    }
    return report;
}

namespace {

// Splits a line into words; a word in double quotes may hold spaces.
bool splitWords(const std::string& line, std::vector<std::string>& words, std::string& error) {
    size_t at = 0;
    while (at < line.size()) {
        // A carriage return counts as a space, so lines that end in CR LF parse like those that
        // end in LF.
        if (line[at] == ' ' || line[at] == '\t' || line[at] == '\r') {
            ++at;
        } else if (line[at] == '#') {
            // Reached only outside quotes: the branch below jumps past a whole quoted text, so a
            // '#' inside one is part of the text.
            break;
        } else if (line[at] == '"') {
            size_t end = line.find('"', at + 1);
            if (end == std::string::npos) {
                error = "a text that starts with \" must end with \"";
                return false;
            }
            // The quotes stay on the word, which is how parseWait and parseStringDescriptor tell a
            // text from a bare word. There are no escapes, so a text cannot hold a double quote.
            words.push_back(line.substr(at, end - at + 1));
            at = end + 1;
        } else {
            // A bare word ends at a '#' even with no space before it: "plug#now" gives the word
            // "plug" and a comment. A quote in the middle of a bare word does not start a text.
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

// Accepts a plain decimal number with "ms" or "s" and leaves `duration` alone when it returns
// false. A bare number is refused, since its unit would be unclear.
bool parseDuration(const std::string& word, std::chrono::milliseconds& duration) {
    double scale;
    std::string number;
    // "ms" has to be tested before "s", because "500ms" ends in 's' as well.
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
    // strtod alone would also take signs, exponents, hex, "inf" and "nan"; the character check
    // leaves only digits and dots. The end pointer then catches what those still allow, such as
    // "1.2.3" or a lone dot.
    if (number.empty() || *end != '\0' || !(value >= 0) || value * scale > kMaxDurationSeconds * 1000.0 ||
        number.find_first_not_of("0123456789.") != std::string::npos) {
        return false;
    }
    // Rounds to the nearest millisecond: "2.5s" is 2500, "0.4ms" is 0. The limit was checked on
    // the double above, before the conversion to an integer.
    duration = std::chrono::milliseconds(static_cast<long>(std::lround(value * scale)));
    return true;
}

bool parseCount(const std::string& word, int& count) {
    // At most seven digits keeps the value within what atoi can return in an int, so the limit can
    // be compared after the conversion.
    if (word.empty() || word.size() > 7 || word.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    count = std::atoi(word.c_str());
    return count <= kMaxStreamCount;
}

bool parseRate(const std::string& word, double& rate) {
    // The shortest rate is one character and "/s", so the number cut off below is never empty.
    if (word.size() < 3 || word.compare(word.size() - 2, 2, "/s") != 0) {
        return false;
    }
    std::string number = word.substr(0, word.size() - 2);
    if (number.find_first_not_of("0123456789.") != std::string::npos) {
        return false;
    }
    char* end = nullptr;
    rate = std::strtod(number.c_str(), &end);
    // `rate` is already written when this returns false, so a caller must not use it then.
    return *end == '\0' && rate >= kMinStreamRate && rate <= kMaxStreamRate;
}

std::string takesNothing(const std::vector<std::string>& words) {
    return words.size() == 1 ? "" : "'" + words[0] + "' takes nothing, not '" + words[1] + "'";
}

// No bytes at all is a valid report of length 0. The bytes are appended, so `step` must arrive
// with an empty list.
std::string parseReport(const std::vector<std::string>& words, Step& step) {
    const size_t args = words.size() - 1;
    if (args > kMaxReportBytes) {
        return "'report' takes at most 64 bytes, not " + std::to_string(args);
    }
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& hex = words[i];
        // Exactly two digits a word means the value is at most 0xff and the cast below loses
        // nothing.
        if (hex.size() != 2 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            return "'report' expects bytes as two hex digits (00 to ff), not '" + hex + "'";
        }
        step.bytes.push_back(static_cast<uint8_t>(std::strtoul(hex.c_str(), nullptr, 16)));
    }
    return "";
}

std::string formatReport(const Step& step) {
    return "report" + hexBytes(step.bytes, " ");
}

std::string parseStream(const std::vector<std::string>& words, Step& step) {
    // The rate must be one word: "stream 100 at 50 /s" has five words and gets this message rather
    // than the one about the rate.
    if (words.size() != 4 || words[2] != "at") {
        return "'stream' expects a count and a rate, as in 'stream 100 at 50/s'";
    }
    if (!parseCount(words[1], step.count)) {
        return "'stream' expects a count of 0 to 9999999, not '" + visible(words[1]) + "'";
    }
    if (!parseRate(words[3], step.rate)) {
        return "'stream' expects a rate of 0.01 to 100000 a second, as in '50/s', not '" + visible(words[3]) + "'";
    }
    return "";
}

std::string formatStream(const Step& step) {
    char text[64];
    // %g keeps six significant digits, so 12345.678 is written as 12345.7. From 0.01 to 100000 it
    // writes no exponent, which matters because parseRate refuses one.
    std::snprintf(text, sizeof text, "stream %d at %g/s", step.count, step.rate);
    return text;
}

std::string parsePause(const std::vector<std::string>& words, Step& step) {
    if (words.size() != 2 || !parseDuration(words[1], step.duration)) {
        return "'pause' expects one duration of up to 86400s, as in 'pause 500ms' or 'pause 2.5s'";
    }
    return "";
}

std::string formatPause(const Step& step) {
    // Durations are held in whole milliseconds, so this unit loses nothing: 2.5s comes back as
    // 2500ms.
    return "pause " + std::to_string(step.duration.count()) + "ms";
}

std::string parsePlug(const std::vector<std::string>& words, Step& step) {
    // Both conditions imply a second word, so words[1] exists when the message is built.
    if (words.size() > 2 || (words.size() == 2 && words[1] != "driver")) {
        return "'plug' takes nothing or 'driver', not '" + words[1] + "'";
    }
    step.kernelDriver = words.size() == 2;
    return "";
}

std::string formatPlug(const Step& step) {
    return step.kernelDriver ? "plug driver" : "plug";
}

// The errors of 'fail', as their words and the URB status each one gives.
const struct {
    const char* word;
    // Negative, as the kernel reports an URB's status; Step::urbStatus holds it in the same form.
    int urbStatus;
} kFailErrors[] = {{"pipe", -EPIPE}, {"overflow", -EOVERFLOW}, {"io", -EPROTO}};

std::string parseFail(const std::vector<std::string>& words, Step& step) {
    for (const auto& error : kFailErrors) {
        if (words.size() == 2 && words[1] == error.word) {
            step.urbStatus = error.urbStatus;
            return "";
        }
    }
    return "'fail' expects one of pipe, overflow or io";
}

std::string formatFail(const Step& step) {
    for (const auto& error : kFailErrors) {
        if (step.urbStatus == error.urbStatus) {
            return std::string("fail ") + error.word;
        }
    }
    // A status that is not in the table is written as "io", so it reads back as -EPROTO.
    return "fail io";
}

std::string parseWait(const std::vector<std::string>& words, Step& step) {
    const size_t args = words.size() - 1;
    // Set before the check, because parseDuration only overwrites it when the line gives a valid
    // duration of its own.
    step.duration = std::chrono::seconds(kDefaultWaitSeconds);
    // Size 3 is the two quotes and one character, so an empty text is refused. Looking at the
    // front quote is enough: splitWords only yields a word that starts with a quote if it also
    // ends with one.
    if (args < 1 || args > 2 || words[1].size() < 3 || words[1].front() != '"' ||
        (args == 2 && !parseDuration(words[2], step.duration))) {
        return "'wait' expects a non-empty text in double quotes and an optional duration of up to 86400s, "
               "as in 'wait \"Data read\" 5s'";
    }
    step.text = words[1].substr(1, words[1].size() - 2);
    return "";
}

std::string formatWait(const Step& step) {
    // The duration is written even when the script left it out: a wait with the default comes back
    // with 10000ms.
    return "wait \"" + step.text + "\" " + std::to_string(step.duration.count()) + "ms";
}

// A step that takes no words after its name.
std::string parseBare(const std::vector<std::string>& words, Step&) {
    return takesNothing(words);
}

std::string parseUnplug(const std::vector<std::string>& words, Step& step) {
    if (words.size() > 2 || (words.size() == 2 && words[1] != "after-reads")) {
        return "'unplug' takes nothing or 'after-reads', not '" + visible(words[1]) + "'";
    }
    step.afterReads = words.size() == 2;
    return "";
}

// The kinds of descriptor a script states, by the word that names them.
const struct {
    const char* word;
    // The descriptor type, as the device's descriptors carry it; parseDescribe goes from word to
    // type and descriptorWord back.
    uint8_t type;
} kDescriptorKinds[] = {
    {"device", USB_DT_DEVICE}, {"configuration", USB_DT_CONFIG}, {"string", USB_DT_STRING}, {"report", HID_DT_REPORT}};

// The longest descriptor there is: a configuration's wTotalLength is 16 bits.
constexpr size_t kMaxDescriptorBytes = 0xffff;

bool isHexDigits(const std::string& word) {
    return !word.empty() && word.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// The bytes of words of hex digits, two a byte ("12 01" or "1201").
std::string parseDescriptorBytes(const std::vector<std::string>& words, size_t first, std::vector<uint8_t>& bytes) {
    for (size_t i = first; i < words.size(); ++i) {
        const std::string& word = words[i];
        // The digits must pair up within each word: "1201" is two bytes, but "1 201" is refused
        // rather than joined across the space.
        if (!isHexDigits(word) || word.size() % 2 != 0) {
            return "'descriptor' expects its bytes in hex, two digits a byte, not '" + visible(word) + "'";
        }
        // Stops once 65536 bytes are stored, one more than allowed. That one extra byte is what
        // the check after the loop sees, and an overlong line is not stored any further.
        for (size_t at = 0; at < word.size() && bytes.size() <= kMaxDescriptorBytes; at += 2) {
            bytes.push_back(static_cast<uint8_t>(std::strtoul(word.substr(at, 2).c_str(), nullptr, 16)));
        }
    }
    if (bytes.size() > kMaxDescriptorBytes) {
        return "a descriptor holds at most 65535 bytes";
    }
    return "";
}

// A string's INDEX [LANGID] and then its bytes in hex or its text in double quotes.
std::string parseStringDescriptor(const std::vector<std::string>& words, Step& step) {
    const char kExpected[] =
        "'descriptor string' expects an index of 0 to 255, an optional language as in 0x0409, and the "
        "descriptor in hex or a text in double quotes";
    // Four words are the least there can be: "descriptor", "string", the index and one more. Three
    // digits at most keep atoi in range before the comparison with 255.
    if (words.size() < 4 || words[2].size() > 3 || words[2].find_first_not_of("0123456789") != std::string::npos ||
        std::atoi(words[2].c_str()) > 255) {
        return kExpected;
    }
    step.descriptorIndex = static_cast<uint8_t>(std::atoi(words[2].c_str()));
    size_t next = 3;
    step.languageId = kEnglishLanguageId;
    // A language is "0x" and exactly four digits. Descriptor bytes never contain an 'x', so the
    // two cannot be confused: "0x0409" is a language, "0409" is two bytes.
    if (words[3].size() == 6 && words[3].compare(0, 2, "0x") == 0 && isHexDigits(words[3].substr(2))) {
        step.languageId = static_cast<uint16_t>(std::strtoul(words[3].c_str() + 2, nullptr, 16));
        ++next;
    }
    // String 0 lists the languages and belongs to none, so a language here (next is 4) is an
    // error, and the default set above is replaced by 0.
    if (step.descriptorIndex == 0) {
        if (next == 4) {
            return "string 0 is the list of languages, in no language: 'descriptor string 0 HEX ...'";
        }
        step.languageId = 0;
    }
    // The line ended after the language, as in "descriptor string 1 0x0409".
    if (next >= words.size()) {
        return kExpected;
    }
    if (words[next].front() == '"') {
        // A text must be the last word, and string 0 cannot be given as text because its content
        // is language codes, not characters.
        if (words.size() != next + 1 || words[next].size() < 2 || step.descriptorIndex == 0) {
            return kExpected;
        }
        // The quotes are cut off first. The limit of 126 units comes from the descriptor's
        // one-byte length: 2 + 2 * 126 = 254, and another unit would make 256.
        if (!stringDescriptorOf(words[next].substr(1, words[next].size() - 2), step.bytes)) {
            return "a string's text is UTF-8 of at most 126 UTF-16 units";
        }
        return "";
    }
    return parseDescriptorBytes(words, next, step.bytes);
}

std::string parseDescribe(const std::vector<std::string>& words, Step& step) {
    if (words.size() < 3) {
        return "'descriptor' expects device, configuration, report or string and then the descriptor, as in "
               "'descriptor report 06 00 ff ...'";
    }
    const auto kind = std::find_if(std::begin(kDescriptorKinds), std::end(kDescriptorKinds),
                                   [&](const auto& k) { return words[1] == k.word; });
    if (kind == std::end(kDescriptorKinds)) {
        return "'descriptor' expects device, configuration, report or string, not '" + visible(words[1]) + "'";
    }
    step.descriptorType = kind->type;
    // Only strings have an index and a language; for the other kinds the bytes start at the third
    // word and those two fields keep their initial values.
    const std::string error =
        kind->type == USB_DT_STRING ? parseStringDescriptor(words, step) : parseDescriptorBytes(words, 2, step.bytes);
    if (!error.empty()) {
        return error;
    }
    // The syntax is good at this point; this checks the descriptor itself, from the type, index,
    // language and bytes just read.
    const std::string problem =
        statedDescriptorProblem({step.descriptorType, step.descriptorIndex, step.languageId, step.bytes});
    return problem.empty() ? "" : "'descriptor " + words[1] + "': " + problem;
}

const char* descriptorWord(uint8_t type) {
    for (const auto& kind : kDescriptorKinds) {
        if (kind.type == type) {
            return kind.word;
        }
    }
    return "report";
}

std::string formatDescribe(const Step& step) {
    std::string line = std::string("descriptor ") + descriptorWord(step.descriptorType);
    if (step.descriptorType == USB_DT_STRING) {
        line += " " + std::to_string(step.descriptorIndex);
        // Index 0 is written without a language, since parseStringDescriptor refuses one there.
        // The others get four hex digits, the only width it recognises.
        if (step.descriptorIndex != 0) {
            line += " 0x" + hex(step.languageId, 4);
        }
    }
    // The step keeps only bytes, so a string given as a text is written in hex.
    return line + hexBytes(step.bytes, " ");
}

// What the Describe steps must hold together: they come before the first
// plug, each descriptor once, and the HID descriptor gives the length of the
// report descriptor the device has. Returns the error with its line, or "".
std::string describedDeviceProblem(const std::vector<Step>& steps) {
    // These point into `steps`, which must not change while they are used. Each stays null when
    // the script does not state that descriptor.
    const Step* configuration = nullptr;
    const Step* report = nullptr;
    std::vector<const Step*> seen;
    bool plugged = false;
    for (const Step& step : steps) {
        plugged = plugged || step.kind == Step::Kind::Plug;
        if (step.kind != Step::Kind::Describe) {
            continue;
        }
        // Starts with the line number only; parseScript puts the file name in front.
        const std::string at = std::to_string(step.line) + ": ";
        if (plugged) {
            return at + "'descriptor' comes before the first 'plug': the device has its descriptors when it is plugged in";
        }
        for (const Step* before : seen) {
            // Strings may differ in index or language, so string 1 can be stated once in each of
            // several languages. Device, configuration and report all keep the same initial index
            // and language, so each can appear once.
            if (before->descriptorType == step.descriptorType && before->descriptorIndex == step.descriptorIndex &&
                before->languageId == step.languageId) {
                return at + "this descriptor is stated already, on line " + std::to_string(before->line);
            }
        }
        seen.push_back(&step);
        configuration = step.descriptorType == USB_DT_CONFIG ? &step : configuration;
        report = step.descriptorType == HID_DT_REPORT ? &step : report;
    }
    // Device and string descriptors have no part in the length check, so a script that states only
    // those is done here.
    if (configuration == nullptr && report == nullptr) {
        return "";
    }
    // Whichever of the two the script leaves out comes from the built-in model, so stating only a
    // report descriptor still compares its length with the model's configuration.
    const Descriptors model = buildDescriptors(kDeviceVendorId, kDeviceProductId);
    const std::string problem = reportLengthProblem(configuration ? configuration->bytes : model.configuration,
                                                    report ? report->bytes.size() : model.report.size());
    if (problem.empty()) {
        return "";
    }
    const Step& later = configuration == nullptr || (report != nullptr && report->line > configuration->line)
                            ? *report
                            : *configuration;
    // Tells the reader which side of the mismatch is not in the script.
    return std::to_string(later.line) + ": " + problem +
           (configuration ? "" : " (the model's configuration)") + (report ? "" : " (the model's report descriptor)");
}

// These take a Step even where they ignore it, because every formatter in the table has the same
// signature.
std::string formatUnplug(const Step& step) { return step.afterReads ? "unplug after-reads" : "unplug"; }
std::string formatRefuseClaim(const Step&) { return "refuse-claim"; }
std::string formatHalt(const Step&) { return "halt"; }
std::string formatSigint(const Step&) { return "sigint"; }

// The order of the rows is the order in the help and in the unknown-step message. Line breaks in a
// help text matter: scriptHelp indents each line separately. Limits quoted here are plain text and
// have to be kept in step with the constants the parsers check.
const StepSyntax kSteps[] = {
    {"descriptor", Step::Kind::Describe, "descriptor KIND HEX ...",
     "before the first plug: the device answers with this\n"
     "descriptor, whole, in place of its own; KIND is\n"
     "device, configuration (all wTotalLength bytes),\n"
     "report, or string N [LANG]: index N (0 to 255) in\n"
     "language LANG (0x0409 by default), in hex or as a\n"
     "text: descriptor string 1 \"Pad\"; string 0, the\n"
     "languages, lists those of the strings by default",
     "device configuration string report 0x0409", parseDescribe, formatDescribe},
    {"report", Step::Kind::Report, "report [HEX ...]", "one input report of 0 to 64 bytes: report 01 00 ff", "",
     parseReport, formatReport},
    {"stream", Step::Kind::Stream, "stream N at RATE/s",
     "N (0 to 9999999) generated 64-byte reports, RATE\n"
     "(0.01 to 100000) a second: stream 500 at 100/s;\n"
     "holds back while 8 wait for the host",
     "at /s", parseStream, formatStream},
    {"pause", Step::Kind::Pause, "pause DURATION", "500ms, 2s or 2.5s (up to 86400s)", "ms", parsePause, formatPause},
    {"plug", Step::Kind::Plug, "plug [driver]",
     "plug the device in; with 'driver' the kernel's usbhid\n"
     "holds interface 0",
     "driver", parsePlug, formatPlug},
    {"unplug", Step::Kind::Unplug, "unplug [after-reads]",
     "pull the cable: transfers in flight fail, the\n"
     "device goes, and what it had not sent yet (queued\n"
     "reports, failures, a halt) is lost; with\n"
     "'after-reads' once a read waits with nothing\n"
     "queued (at most 10s, or until COMMAND ends)",
     "after-reads", parseUnplug, formatUnplug},
    {"refuse-claim", Step::Kind::RefuseClaim, "refuse-claim",
     "the next claim of interface 0 fails as busy: another\n"
     "program holds it, and no kernel driver stays bound",
     "", parseBare, formatRefuseClaim},
    {"fail", Step::Kind::Fail, "fail pipe|overflow|io", "the next IN transfer fails with that error, once",
     "pipe overflow io", parseFail, formatFail},
    {"halt", Step::Kind::Halt, "halt",
     "IN 0x81 halts: the next IN transfer and every one\n"
     "after it fail as stalled until the host clears\n"
     "the halt (CLEAR_FEATURE(ENDPOINT_HALT))",
     "", parseBare, formatHalt},
    {"sigint", Step::Kind::Sigint, "sigint", "SIGINT to every process of COMMAND's process group", "",
     parseBare, formatSigint},
    {"wait", Step::Kind::Wait, "wait \"TEXT\" [DURATION]",
     "until COMMAND prints TEXT on either stream, after\n"
     "what the last wait matched; at most DURATION (10s by\n"
     "default, up to 86400s)",
     "", parseWait, formatWait},
};

// This counts rows and does not compare kinds: one kind listed twice and another left out would
// still compile.
static_assert(std::size(kSteps) == kStepKinds, "a row for every kind of step");
static_assert(kDefaultWaitSeconds == 10, "the help of 'wait' and 'unplug after-reads' names the limit");

const StepSyntax* syntaxOf(Step::Kind kind) {
    for (const StepSyntax& syntax : kSteps) {
        if (syntax.kind == kind) {
            return &syntax;
        }
    }
    // Reached only for a kind without a row. formatScript follows the result without a check, so
    // every kind it is given needs one.
    return nullptr;
}

// Parses one line's words into `step`; returns what was expected, or "".
std::string parseStep(const std::vector<std::string>& words, Step& step) {
    // Gathers the names passed over on the way, for the message at the end; a match returns before
    // they are used. `words` must not be empty.
    std::string names;
    for (const StepSyntax& syntax : kSteps) {
        if (words[0] == syntax.name) {
            step.kind = syntax.kind;
            return syntax.parse(words, step);
        }
        // No separator before the first name, " or " before the last and a comma before the rest.
        // The comparison of addresses works because `syntax` is a reference into kSteps itself.
        names += std::string(names.empty() ? "" : &syntax == std::end(kSteps) - 1 ? " or " : ", ") + syntax.name;
    }
    return "unknown step '" + visible(words[0]) + "'; expected " + names;
}

}  // namespace

ParseResult parseScript(const std::string& text, const std::string& fileName) {
    ParseResult result;
    // Some editors start a UTF-8 file with a byte-order mark.
    const char kByteOrderMark[] = "\xef\xbb\xbf";
    // A text shorter than three bytes just fails the comparison, so an empty script needs no check
    // of its own.
    std::istringstream lines(text.compare(0, 3, kByteOrderMark) == 0 ? text.substr(3) : text);
    std::string line;
    // Blank and comment lines count too, so the number matches what an editor shows.
    for (int number = 1; std::getline(lines, line); ++number) {
        std::vector<std::string> words;
        std::string error;
        // A new step for each line: the parsers append to `bytes`, so a reused one would carry
        // over the bytes of the line before.
        Step step{};
        step.line = number;
        // An unclosed quote leaves its message in `error` and skips parsing. A blank or comment
        // line gives neither words nor an error and adds no step.
        if (splitWords(line, words, error) && !words.empty()) {
            error = parseStep(words, step);
        }
        if (!error.empty()) {
            // The first error ends the parse, and the steps read so far are dropped, so a result
            // with an error holds no steps.
            result.steps.clear();
            result.error = fileName + ":" + std::to_string(number) + ": " + error;
            return result;
        }
        if (!words.empty()) {
            result.steps.push_back(step);
        }
    }
    // Has to wait for the whole script, since it compares steps with each other. Its text already
    // begins with the line number, so only the file name and a colon are added.
    if (const std::string problem = describedDeviceProblem(result.steps); !problem.empty()) {
        result.steps.clear();
        result.error = fileName + ":" + problem;
        return result;
    }
    bool plugs = false;
    for (const Step& step : result.steps) {
        plugs = plugs || step.kind == Step::Kind::Plug;
    }
    // Only a warning: the steps are kept. An empty script ends up here as well, with no steps and
    // no error.
    if (!plugs) {
        result.warnings.push_back(fileName + ": the script never plugs the device in ('plug'), so COMMAND will not find it");
    }
    return result;
}

const std::vector<StepSyntax>& scriptSteps() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const std::vector<StepSyntax> steps(std::begin(kSteps), std::end(kSteps));
    return steps;
}

std::string scriptHelp() {
    // The steps' descriptions start in this column.
    const size_t kColumn = 27;
    std::string help = "Script steps, one a line; '#' starts a comment:\n";
    for (const StepSyntax& syntax : kSteps) {
        std::string usage = std::string("  ") + syntax.usage;
        // Pads to the column, or adds one space if the usage reaches it: a usage of 25 characters
        // is filled up to 27, one of 30 becomes 31.
        usage.resize(std::max(kColumn, usage.size() + 1), ' ');
        std::istringstream lines(syntax.help);
        std::string line;
        for (bool first = true; std::getline(lines, line); first = false) {
            // The usage stands beside the first line of the description; later lines get blanks of
            // the column's width in its place.
            help += (first ? usage : std::string(kColumn, ' ')) + line + "\n";
        }
    }
    return help + R"(Steps start at once, each when the one before it is done: wait for what COMMAND
prints before a step that needs it to have got that far. The plug, refuse-claim,
report, fail and halt steps at the top of a script come before COMMAND starts.
A script holds at most 1 MiB.
'report', 'stream', 'fail' and 'halt' queue for IN 0x81 in the order of the
script, and each IN transfer takes the oldest one waiting: "the next IN
transfer" is the one that reaches it in that queue, after the reports and
failures before it have been taken, one a transfer.
)";
}

static_assert(kMaxScriptBytes == 1 << 20, "the help above names the limit");

// Returns copies in script order, which stay valid after the steps are gone; empty when the script
// states no descriptor.
std::vector<StatedDescriptor> statedDescriptors(const std::vector<Step>& steps) {
    std::vector<StatedDescriptor> stated;
    for (const Step& step : steps) {
        if (step.kind == Step::Kind::Describe) {
            stated.push_back({step.descriptorType, step.descriptorIndex, step.languageId, step.bytes});
        }
    }
    return stated;
}

// Writes one line a step and ignores Step::line, so comments, blank lines and the original
// numbering are not kept.
std::string formatScript(const std::vector<Step>& steps) {
    std::string text;
    for (const Step& step : steps) {
        text += syntaxOf(step.kind)->format(step) + '\n';
    }
    return text;
}
