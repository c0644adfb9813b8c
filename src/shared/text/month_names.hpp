// The month tables, January first: the Russian month names in three cases, the month folder
// tags of the document store and the lengths of the months. Every table is written only here, in
// the texts the system shows (the Latin "p" inside several names belongs to them). Asking for the
// name or tag of a month outside 1..12 is a broken invariant and panics; nothing else here can
// fail.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qor {

inline constexpr std::array<std::string_view, 12> kMonthNamesNominative = {
    "янваpь", "февpаль", "маpт",     "апpель",  "май",    "июнь",
    "июль",   "август",  "сентябpь", "октябpь", "ноябpь", "декабpь"};
inline constexpr std::array<std::string_view, 12> kMonthNamesGenitive = {
    "янваpя", "февpаля", "маpта",    "апpеля",  "мая",    "июня",
    "июля",   "августа", "сентябpя", "октябpя", "ноябpя", "декабpя"};
inline constexpr std::array<std::string_view, 12> kMonthNamesPrepositional = {
    "янваpе", "февpале", "маpте",    "апpеле",  "мае",    "июне",
    "июле",   "августе", "сентябpе", "октябpе", "ноябpе", "декабpе"};
// The folder of a month's documents; the letter is the month letter of the operation keys.
inline constexpr std::array<std::string_view, 12> kMonthFolderTags = {
    "A-JAN", "B-FEB", "C-MAR", "D-APR", "E-MAY", "F-JUN",
    "G-JUL", "H-AUG", "I-SEP", "J-OCT", "K-NOV", "L-DEC"};

// The calendar of the base: February has 29 days in every year divisible by 4, centuries
// included.
constexpr bool is_leap_year(std::int64_t year) { return year % 4 == 0; }
// Days of month 1..12 of the year; 0 for any other month.
int month_length(std::int64_t month, std::int64_t year);

// The entry of month 1..12.
std::string_view month_nominative(std::uint64_t month);
std::string_view month_genitive(std::uint64_t month);
std::string_view month_prepositional(std::uint64_t month);
std::string_view month_folder_tag(std::uint64_t month);

}  // namespace qor
