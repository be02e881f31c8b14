// Words of a file the user gave (a script, a capture) as an error message
// quotes them: the terminal shows the bytes, it does not act on them.
#ifndef SIM_VISIBLE_H
#define SIM_VISIBLE_H

#include <cstddef>
#include <string>

// The most of a word an error message shows; a longer word ends in "...".
constexpr size_t kMaxShownBytes = 40;

// `word` with each byte that a terminal would not show as itself (control
// characters such as ESC, the bytes of a no-break space) written as \xNN, cut
// after kMaxShownBytes bytes.
std::string visible(const std::string& word);

#endif
