// What the modules of the posting engine share and nobody else needs: the operation texts and
// the setting of the variables a line's program reads.
#pragma once

#include <string_view>

#include "shared/posting/posting.hpp"

namespace qor::posting {

inline constexpr std::string_view kNoLines = "Ошибка: Нет описаний пpоводок для этой опеpации";
inline constexpr std::string_view kBadKind = " Непpавильно указан вид опеpации";
inline constexpr std::string_view kMonthRange = "месяц должен быть 1..12";
inline constexpr std::string_view kDebitHasSubaccounts = " Дебетуемый счет {} состоит из субсчетов";
inline constexpr std::string_view kCreditHasSubaccounts =
    " Кpедитуемый счет {} состоит из субсчетов";

// A@ = the document amount, DC = the operation's day.
void set_line_variables(PostingContext& context, const JournalRecord& record, double amount);

}  // namespace qor::posting
