// The places outside the parser that list the script steps by hand: the fuzz
// dictionary, the manual page and sim/README.md each name every step of the
// parser's table, and no step it lacks. And how an error message shows a
// script's word.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "script.h"
#include "visible.h"

namespace {

std::string fileText(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    EXPECT_TRUE(file.good() || file.eof()) << path;
    return text.str();
}

std::set<std::string> tableNames() {
    std::set<std::string> names;
    for (const StepSyntax& syntax : scriptSteps()) {
        names.insert(syntax.name);
    }
    return names;
}

// The first word of `line` after `skip` characters, up to a space, a quote or '`'.
std::string wordAt(const std::string& line, size_t skip) {
    const size_t end = line.find_first_of(" \"`", skip);
    return line.substr(skip, end == std::string::npos ? std::string::npos : end - skip);
}

// The words the dictionary lists, one quoted word a line.
std::set<std::string> dictionaryWords(const std::string& text) {
    std::set<std::string> words;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > 2 && line.front() == '"' && line.back() == '"') {
            words.insert(line.substr(1, line.size() - 2));
        }
    }
    return words;
}

// The term of each tagged paragraph (.TP) of the manual page's SCRIPT section:
// ".BR plug ..." gives plug, ".B refuse\-claim" refuse-claim.
std::set<std::string> manualSteps(const std::string& text) {
    std::set<std::string> steps;
    std::istringstream lines(text);
    bool inScript = false;
    bool term = false;
    for (std::string line; std::getline(lines, line); term = line == ".TP") {
        if (line.rfind(".SH", 0) == 0) {
            inScript = line == ".SH SCRIPT";
        } else if (inScript && term && line.rfind(".B", 0) == 0) {
            std::string name = wordAt(line, line.find(' ') + 1);
            for (size_t at; (at = name.find("\\-")) != std::string::npos;) {
                name.erase(at, 1);
            }
            steps.insert(name);
        }
    }
    return steps;
}

// The first word of each row of the README's table of steps ("| `plug` / ...").
std::set<std::string> readmeSteps(const std::string& text) {
    std::set<std::string> steps;
    std::istringstream lines(text);
    bool inTable = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("| Step |", 0) == 0) {
            inTable = true;
        } else if (inTable && line.rfind("| `", 0) == 0) {
            steps.insert(wordAt(line, 3));
        } else if (inTable && line.rfind("|---", 0) != 0) {
            inTable = false;
        }
    }
    return steps;
}

TEST(ScriptSteps, TheFuzzDictionaryHoldsEveryStepAndItsWords) {
    const std::set<std::string> words = dictionaryWords(fileText(SCRIPT_DICTIONARY));
    for (const StepSyntax& syntax : scriptSteps()) {
        EXPECT_EQ(words.count(syntax.name), 1u) << syntax.name;
        std::istringstream others(syntax.words);
        for (std::string word; others >> word;) {
            EXPECT_EQ(words.count(word), 1u) << syntax.name << ": " << word;
        }
    }
}

TEST(ScriptSteps, TheManualPageAndTheReadmeDescribeTheStepsOfTheTable) {
    EXPECT_EQ(manualSteps(fileText(USBSIM_MANUAL_PAGE)), tableNames());
    EXPECT_EQ(readmeSteps(fileText(SIM_README)), tableNames());
}

// A byte the terminal would act on or not show as itself is written out, at
// both ends of the bytes shown as they are; a word is cut, with "...", only
// when it is longer than kMaxShownBytes.
TEST(VisibleWord, ShowsEachByteAsTheTerminalShowsItAndCutsOnlyALongerWord) {
    static_assert(kMaxShownBytes == 40, "the words below are of 40 and 41 bytes");
    const std::string forty(40, 'a');
    struct Case {
        std::string word;
        std::string shown;
    } cases[] = {
        {std::string("rep\0ort", 7), "rep\\x00ort"},
        {"\x1f \x7e\x7f\x80\xff", "\\x1f ~\\x7f\\x80\\xff"},
        {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"", ""},
        {forty, forty},
        {forty + "b", forty + "..."},
        {std::string(39, 'a') + "\xe9", std::string(39, 'a') + "\\xe9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(visible(c.word), c.shown) << c.word.size() << " bytes";
    }
}

}  // namespace
