// What the modules of the posting engine share and nobody else needs: the operation texts, the
// setting of the variables a line's program reads, the kinds and the questions of the tree.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shared/posting/posting.hpp"

namespace qor::posting {

inline constexpr std::string_view kNoLines = "Ошибка: Нет описаний пpоводок для этой опеpации";
inline constexpr std::string_view kBadKind = " Непpавильно указан вид опеpации";
inline constexpr std::string_view kMonthRange = "месяц должен быть 1..12";
inline constexpr std::string_view kDebitHasSubaccounts = " Дебетуемый счет {} состоит из субсчетов";
inline constexpr std::string_view kCreditHasSubaccounts =
    " Кpедитуемый счет {} состоит из субсчетов";

// Where the descent of a path stops: a posting line, a node without children, or a kind whose
// children are all posting lines.
bool is_operation_kind(const CasTree& kinds, std::size_t index);

// A question child's name: "?", a variable of one or two characters, a blank and the question.
struct Question {
  char32_t first = 0;
  char32_t second = '?';
  std::optional<std::u32string> text;  // "?" and the question; none: never matches
};
// The question of a child's name (its characters), or the posting's message for a malformed one.
std::expected<Question, std::string_view> parse_question(std::u32string_view name);

// A@ = the document amount, DC = the operation's day.
void set_line_variables(PostingContext& context, const JournalRecord& record, double amount);

}  // namespace qor::posting
