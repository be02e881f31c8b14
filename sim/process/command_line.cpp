#include "command_line.h"

#include <getopt.h>

#include <cstring>

namespace {

// getopt_long's answer for the option at index i is kFirstOption + i, past
// every letter and past its own '?' and ':'.
constexpr int kFirstOption = 256;

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

// The option that getopt_long's answer (or its optopt) stands for; null for none of ours.
const CommandLineOption* optionOf(int answer, const std::vector<CommandLineOption>& options) {
    if (answer >= kFirstOption && answer < kFirstOption + static_cast<int>(options.size())) {
        return &options[static_cast<size_t>(answer - kFirstOption)];
    }
    for (const CommandLineOption& option : options) {
        if (option.letter != 0 && option.letter == answer) {
            return &option;
        }
    }
    return nullptr;
}

// The option a word names, as a message quotes it: "--speed" of "--speed=2".
std::string namedIn(const char* word) {
    const std::string text = word;
    return std::strncmp(word, "--", 2) == 0 ? text.substr(0, text.find('=')) : text;
}

size_t digitsAt(const char* text) {
    size_t count = 0;
    while (text[count] >= '0' && text[count] <= '9') {
        ++count;
    }
    return count;
}

}  // namespace

ReadCommandLine readCommandLine(int argc, const char* const* argv, const std::vector<CommandLineOption>& options) {
    ReadCommandLine read;
    std::vector<option> longOptions;
    std::string letters = "+:";  // '+': stop at the first operand; ':': tell a missing value apart
    for (size_t i = 0; i < options.size(); ++i) {
        const bool takesValue = !options[i].valueName.empty();
        longOptions.push_back({options[i].name.c_str() + 2, takesValue ? required_argument : no_argument, nullptr,
                               kFirstOption + static_cast<int>(i)});
        if (options[i].letter != 0) {
            letters += options[i].letter;
            letters += takesValue ? ":" : "";
        }
    }
    longOptions.push_back({nullptr, 0, nullptr, 0});
    // With '+' getopt_long moves no word of argv, and it writes none.
    char* const* words = const_cast<char* const*>(argv);
    std::vector<const CommandLineOption*> given;
    opterr = 0;
    optind = 0;  // glibc's way to start a new command line
    for (;;) {
        const int wordAt = optind == 0 ? 1 : optind;
        const int answer = getopt_long(argc, words, letters.c_str(), longOptions.data(), nullptr);
        if (answer == -1) {
            break;
        }
        const bool missingValue = answer == ':';
        const CommandLineOption* option = optionOf(answer == '?' || missingValue ? optopt : answer, options);
        if (option == nullptr ||
            (std::strncmp(argv[wordAt], "--", 2) == 0 && namedIn(argv[wordAt]) != option->name)) {
            read.error = "unknown option " + quoted(namedIn(argv[wordAt]));
            return read;
        }
        if (answer == '?') {  // ours, given a value after '=' that it does not take
            read.error = quoted(option->name) + " takes no value";
            return read;
        }
        GivenOption taken{option, missingValue ? nullptr : optarg, wordAt};
        if (taken.value != nullptr && wordAt + 1 < argc && taken.value == argv[wordAt + 1] &&
            std::strcmp(taken.value, "--") == 0) {
            // "--script --": the value is missing, and "--" still ends the options.
            taken.value = nullptr;
            optind = wordAt + 1;
        }
        for (const CommandLineOption* before : given) {
            if (before == option) {
                read.error = quoted(option->name) + " is given twice";
                return read;
            }
            if (option->group != 0 && before->group == option->group) {
                read.error = quoted(before->name) + " and " + quoted(option->name) + " do not go together";
                return read;
            }
        }
        given.push_back(option);
        read.given.push_back(taken);
        if (option->endsTheOptions) {
            break;
        }
    }
    read.operandsAt = optind;
    return read;
}

bool isWholeDecimal(const char* text) {
    const size_t digits = digitsAt(text);
    return digits > 0 && text[digits] == '\0';
}

bool isDecimal(const char* text) {
    size_t at = digitsAt(text);
    size_t mantissa = at;
    if (text[at] == '.') {
        const size_t fraction = digitsAt(text + at + 1);
        mantissa += fraction;
        at += 1 + fraction;
    }
    if (mantissa == 0) {
        return false;
    }
    if (text[at] == 'e' || text[at] == 'E') {
        at += 1 + (text[at + 1] == '+' || text[at + 1] == '-');
        const size_t exponent = digitsAt(text + at);
        if (exponent == 0) {
            return false;
        }
        at += exponent;
    }
    return text[at] == '\0';
}
