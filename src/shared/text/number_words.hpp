// Amounts in Russian words for reports: the whole part of a number, below 20999999999, with the
// grammatical forms of thousands, millions and billions. Several words are spelled with the Latin
// "p" for the Cyrillic "р", as the system's texts always were. Nothing fails: amounts out of
// range give a fixed marker text.
#pragma once

#include <cstdint>
#include <string>

namespace qor {

// The words of the whole part of x (towards zero), every word followed by one blank; one blank
// alone when the whole part is 0. With `capital` the first letter is folded to its capital (a
// Latin capital where the letter has a Latin twin).
std::string number_in_words(double x, bool capital);

// The words of n below two billion, every word followed by one blank; 0 gives the empty text.
// `feminine` gives the forms that count thousands ("одна", "две").
std::string number_in_words_small(std::int64_t n, bool feminine);

}  // namespace qor
