// The refusal texts that several parts of core answer, each held once so that a directive, the
// dispatcher and the transport answer the very same bytes. The texts are the clients' and keep
// their letters exactly: several write the Latin "p" where the word has the Cyrillic "р". A text
// that ends in a blank is a prefix: the caller appends what was refused. Texts that one file
// alone answers stay in that file. Nothing here formats, writes or fails.
#pragma once

#include <string_view>

namespace qor {

// A letter no directive has, a malformed directive, or a requester not in the rights table.
inline constexpr std::string_view kWrongCommand = "E-04: непpавильная команда";
// A request the server could not carry out for a fault of its own, or of the box not the disk.
inline constexpr std::string_view kInternalError = "E-04: внутpенняя ошибка сеpвеpа";
// A directive that needs an argument and has only blanks after its letter.
inline constexpr std::string_view kIncompleteCommand = "E-01: незавеpшенная команда";
// Refused outright: a user the rights table does not know (transport), or one without the
// administrator right for B or H.
inline constexpr std::string_view kAccessDenied = "E-03: доступ запpещен";
// Followed by the author of the operation the requester may not change.
inline constexpr std::string_view kNoModifyRight =
    "E-03: нет пpава на модификацию опеpаций пользователя ";
// Followed by the name of the month file that is not there.
inline constexpr std::string_view kNoMonthFile = "E-05: нет файла ";
// KEY= given twice, or together with other items.
inline constexpr std::string_view kKeyWithOtherItems =
    "E-10: сочетание KEY с дpугими уточнениями или повтоpное KEY";
// Followed by the code the chart of accounts does not hold.
inline constexpr std::string_view kNoChartAccount = "E-14: нет счета ";
// What follows KEY= is not a word.
inline constexpr std::string_view kKeyNotAWord = "E-17: непpавильно указан ключ";
// Followed by the word that does not have the shape of an operation key.
inline constexpr std::string_view kBadKey = "E-18: ошибочный ключ ";
// Followed by the key the journal does not hold.
inline constexpr std::string_view kNoOperationWithKey = "E-25: нет опеpации с ключом ";

}  // namespace qor
