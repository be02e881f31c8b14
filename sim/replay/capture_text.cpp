/*
 * Parses usbmon's text, one event a line. The outer function cuts the text into lines and words;
 * parseLine() then walks the words with one index, as the meaning of a word depends on those
 * before it, and leaves the address to parseAddress(). Both return "" or a phrase for what was
 * expected, which the outer function completes with the capture's name and the line number. The
 * first bad line ends the reading and drops the events before it. Each event's time is last
 * adjusted for wraps of the clock, which needs the events in file order.
 */
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "capture.h"
#include "visible.h"

namespace {

// Takes a word only as a whole: "12x" and "-" fail because strtoll() stops before the end. That
// test relies on words without '\0', which parseUsbmonText() refuses beforehand. `value` may be
// overwritten even on failure.
bool parseNumber(const std::string& word, int base, long long& value) {
    if (word.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtoll() reports overflow only through errno and does not clear it on success.
    errno = 0;
    value = std::strtoll(word.c_str(), &end, base);
    return *end == '\0' && errno == 0;
}

// The bounds make the narrowing to int exact; on failure `value` keeps what it had.
bool parseInt(const std::string& word, int& value) {
    long long number;
    if (!parseNumber(word, 10, number) || number < -1000000000 || number > 1000000000) {
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

// Checked before strtoul(), which would also accept a sign or "0x". `maxDigits` bounds the value:
// 16 digits fill 64 bits.
bool isHex(const std::string& word, size_t maxDigits) {
    return !word.empty() && word.size() <= maxDigits && word.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, separator)) {
        parts.push_back(part);
    }
    // getline() gives no part after a final separator; adding it makes "Ii:1:" three fields, the
    // last empty, which then fails as a number.
    if (!text.empty() && text.back() == separator) {
        parts.push_back("");
    }
    return parts;
}

// "Ii:1:002:1" ('1u') or "Ii:002:1" ('1t', without the bus).
std::string parseAddress(const std::string& word, CaptureEvent& event) {
    const std::string expected = "an address such as Ii:1:002:1, not '" + visible(word) + "'";
    std::vector<std::string> fields = split(word, ':');
    if ((fields.size() != 3 && fields.size() != 4) || fields[0].size() != 2) {
        return expected;
    }
    switch (fields[0][0]) {
    case 'C': event.transfer = CaptureEvent::Transfer::Control; break;
    case 'I': event.transfer = CaptureEvent::Transfer::Interrupt; break;
    case 'B': event.transfer = CaptureEvent::Transfer::Bulk; break;
    case 'Z': event.transfer = CaptureEvent::Transfer::Isochronous; break;
    default: return expected;
    }
    if (fields[0][1] != 'i' && fields[0][1] != 'o') {
        return expected;
    }
    event.in = fields[0][1] == 'i';
    // `at` moves on only when there is a bus field. "Ii:1:002:1" gives bus 1, device 2, endpoint
    // 1; "Ii:002:1" leaves the bus at 0 and reads the device from field 1.
    size_t at = 1;
    if (fields.size() == 4 && !parseInt(fields[at++], event.bus)) {
        return expected;
    }
    if (!parseInt(fields[at], event.device) || !parseInt(fields[at + 1], event.endpoint) || event.bus < 0 ||
        event.device < 0 || event.device > 127 || event.endpoint < 0 || event.endpoint > 15) {
        return expected;
    }
    return "";
}

// One line's words into `event`; returns what was expected, or "".
std::string parseLine(const std::vector<std::string>& words, CaptureEvent& event) {
    // From here on words 0 to 4 can be read unchecked; each later word needs a test of `at` first.
    if (words.size() < 5) {
        return "a usbmon event: a tag, a time in microseconds, S, C or E, an address and a status";
    }
    long long micros;
    // The upper bound matters to parseUsbmonText(), whose count of wraps expects each raw time to
    // lie within one turn of the clock.
    if (!parseNumber(words[1], 10, micros) || micros < 0 || micros >= kTextClockWrapMicros) {
        return "a time in microseconds below 4096000000 (usbmon's text clock wraps at 4096 s), not '" +
               visible(words[1]) + "'";
    }
    event.micros = micros;
    // The tag is the URB's address in hex; one that is not reads as 0, no id.
    if (isHex(words[0], 16)) {
        event.urbId = std::strtoull(words[0].c_str(), nullptr, 16);
    }
    if (words[2] != "S" && words[2] != "C" && words[2] != "E") {
        return "an event type S, C or E, not '" + visible(words[2]) + "'";
    }
    event.type = words[2][0];
    std::string error = parseAddress(words[3], event);
    if (!error.empty()) {
        return error;
    }
    size_t at = 4;
    const std::string& status = words[at++];
    // A status holds a digit, as in "0" or "-115:1", and a setup tag such as "s" holds none.
    if (status.find_first_of("0123456789") == std::string::npos) {
        // A setup tag: the setup packet's five fields follow.
        if (at + 5 > words.size()) {
            return "a setup packet of five fields after '" + visible(status) + "'";
        }
        const size_t digits[] = {2, 2, 4, 4, 4};
        for (size_t i = 0; i < 5; ++i, ++at) {
            if (!isHex(words[at], digits[i])) {
                return "a setup field of " + std::to_string(digits[i]) + " hex digits, not '" + visible(words[at]) +
                       "'";
            }
        }
        if (status == "s") {
            event.hasSetup = true;
            unsigned long fields[5];
            for (size_t i = 0; i < 5; ++i) {
                // `at` already stands past the five fields, so this goes back to them.
                fields[i] = std::strtoul(words[at - 5 + i].c_str(), nullptr, 16);
            }
            // The three 16-bit fields are stored low byte first, as USB sends them: "80 06 0100
            // 0000 0012" becomes 80 06 00 01 00 00 12 00.
            const uint8_t setup[8] = {static_cast<uint8_t>(fields[0]),        static_cast<uint8_t>(fields[1]),
                                      static_cast<uint8_t>(fields[2]),        static_cast<uint8_t>(fields[2] >> 8),
                                      static_cast<uint8_t>(fields[3]),        static_cast<uint8_t>(fields[3] >> 8),
                                      static_cast<uint8_t>(fields[4]),        static_cast<uint8_t>(fields[4] >> 8)};
            std::copy(setup, setup + 8, event.setup);
        }
    } else if (!parseInt(split(status, ':')[0], event.status)) {
        // Only the part before the first ':' is taken, so "-115:1" gives -115 and the rest is
        // ignored.
        return "a status such as 0, -115:1 or -108, not '" + visible(status) + "'";
    }
    if (event.transfer == CaptureEvent::Transfer::Isochronous) {
        // The frame descriptors: their count, then up to five of them.
        int count;
        if (at >= words.size() || !parseInt(words[at++], count) || count < 0) {
            return "the count of isochronous frame descriptors";
        }
        // A count of 32 still skips just five words. On a line cut short this may go past the last
        // word, which the test for the length catches.
        at += std::min(count, 5);
    }
    int length;
    if (at >= words.size() || !parseInt(words[at++], length) || length < 0) {
        return "a data length";
    }
    event.length = length;
    if (at < words.size() && words[at] == "=") {
        for (++at; at < words.size(); ++at) {
            const std::string& word = words[at];
            // An odd number of digits would leave half a byte. Each pair is one byte, in the order
            // written: "0a1b2c" adds 0a, 1b, 2c.
            if (!isHex(word, 8) || word.size() % 2 != 0) {
                return "data words of 2 to 8 hex digits, not '" + visible(word) + "'";
            }
            for (size_t i = 0; i < word.size(); i += 2) {
                event.data.push_back(static_cast<uint8_t>(std::strtoul(word.substr(i, 2).c_str(), nullptr, 16)));
            }
        }
    } else if (at + 1 < words.size() || (at < words.size() && words[at].size() != 1)) {
        // A line may also end right after the length; what is refused is a longer word or more
        // than one.
        return "a data tag ('=' and the data, or one letter) after the length";
    }
    return "";
}

}  // namespace

CaptureReadResult parseUsbmonText(const std::string& text, const std::string& name) {
    CaptureReadResult result;
    if (text.find('\0') != std::string::npos) {
        result.error = name + " is not a usbmon capture (its text, a pcap or a pcapng file)";
        return result;
    }
    // Times count on across the clock's wraps; a gap of half a wrap or more
    // without any event on the bus cannot be told from one.
    int64_t wraps = 0;
    // The previous event's time with its wraps added, not the raw one.
    int64_t last = 0;
    std::vector<std::string> words;
    // The lines are read where they lie: a copy of a long capture would cost as much again.
    size_t lineEnd = 0;
    for (int number = 1; lineEnd < text.size(); ++number) {
        const size_t lineStart = lineEnd;
        // The last line may lack its '\n'; find() then gives npos, and the minimum makes that the
        // end of the text.
        lineEnd = std::min(text.find('\n', lineStart), text.size());
        words.clear();
        for (size_t at = lineStart; at < lineEnd;) {
            at = text.find_first_not_of(" \t\r\v\f", at);
            // The blanks skipped do not include '\n', so trailing blanks lead to the line's end
            // or, on the last line, to npos. As '\r' is a blank, lines ending in "\r\n" read the
            // same.
            if (at >= lineEnd) {
                break;
            }
            const size_t wordEnd = std::min(text.find_first_of(" \t\r\v\f\n", at), lineEnd);
            words.emplace_back(text, at, wordEnd - at);
            at = wordEnd;
        }
        // Without a final '\n' this becomes text.size() + 1, which ends the loop and lets the
        // error below tell a line that was cut off.
        ++lineEnd;  // past the '\n'
        // Blank lines are skipped but still counted, so that the numbers in messages match the
        // file.
        if (words.empty()) {
            continue;
        }
        CaptureEvent event;
        event.line = number;
        std::string error = parseLine(words, event);
        if (!error.empty()) {
            if (lineEnd > text.size()) {
                error += " (the capture ends in the middle of this line: truncated?)";
            }
            result.events.clear();
            result.error = name + ":" + std::to_string(number) + ": expected " + error;
            return result;
        }
        // Only a step back of more than half a turn counts as a wrap, so events slightly out of
        // order keep their times. After 4095999000 a raw 500 is below 2047999000, so it becomes
        // 4096000500.
        if (event.micros + wraps < last - kTextClockWrapMicros / 2) {
            wraps += kTextClockWrapMicros;
        }
        event.micros += wraps;
        last = event.micros;
        result.events.push_back(std::move(event));
    }
    if (result.events.empty()) {
        result.error = name + " holds no usbmon events";
    }
    return result;
}
