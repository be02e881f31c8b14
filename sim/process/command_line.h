// The command line of the tools (usbsim, usbbench), read one way for all of
// them by getopt_long: `--opt value` and `--opt=value` alike, `--` ends the
// options, the first word that is no option starts the operands (COMMAND).
// One rule for repeats and contradictions: every option is given once, and
// of the options of one group (the transports') only one is given.
#ifndef SIM_COMMAND_LINE_H
#define SIM_COMMAND_LINE_H

#include <string>
#include <vector>

struct CommandLineOption {
    std::string name;       // "--speed"
    std::string valueName;  // "FACTOR" for an option that takes a value; empty for a flag
    char letter = 0;        // its one-letter spelling ('h' for -h), or none
    int group = 0;          // not 0: no other option of the group may be given with it
    // The reading stops at it (--help): what follows is not looked at.
    bool endsTheOptions = false;
};

struct GivenOption {
    const CommandLineOption* option;
    // The value, from the next word or after '='; null for a flag, and for an
    // option that takes one but was given none (the option's own words say so).
    const char* value = nullptr;
    int at = 0;  // where the option stands in argv
};

struct ReadCommandLine {
    std::vector<GivenOption> given;  // in the order given
    int operandsAt = 0;              // argv's first word after the options
    std::string error;               // empty when every option was known and given once
};

// Reads argv's options, as `options` describe them. An abbreviation of a long
// option is refused as unknown: one that is unique today would stop being so
// when an option is added.
ReadCommandLine readCommandLine(int argc, const char* const* argv, const std::vector<CommandLineOption>& options);

// Whether `text` is a whole number in decimal digits alone: no sign, no space,
// no 0x (010 is ten).
bool isWholeDecimal(const char* text);
// Whether `text` is a number in decimal: digits, a fraction and an exponent
// (1.5, .5, 1e9) but no sign, no space, no 0x, no inf or nan.
bool isDecimal(const char* text);

#endif
