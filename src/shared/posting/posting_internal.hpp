// What the modules of the posting engine share and nobody else needs: the operation texts, the
// setting of the variables a line's program reads, the kinds and the questions of the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Whether two account codes are the same bytes. A remembered cross cell is checked by its two
// codes at every line posted, and codes are a few bytes: two loads of a word that overlap within
// the code cost less than a loop over its bytes or a call of memcmp, and read nothing past either
// end.
inline bool same_code(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  const auto same_word = [](const char* p, const char* q, auto word) {
    decltype(word) u;
    decltype(word) v;
    std::memcpy(&u, p, sizeof u);
    std::memcpy(&v, q, sizeof v);
    return u == v;
  };
  if (n >= 4) {
    if (n > 16) return std::memcmp(x, y, n) == 0;
    if (n >= 8) {
      return same_word(x, y, std::uint64_t{}) && same_word(x + n - 8, y + n - 8, std::uint64_t{});
    }
    return same_word(x, y, std::uint32_t{}) && same_word(x + n - 4, y + n - 4, std::uint32_t{});
  }
  if (n >= 2) {
    return same_word(x, y, std::uint16_t{}) && same_word(x + n - 2, y + n - 2, std::uint16_t{});
  }
  return n == 0 || x[0] == y[0];
}

// A@ = the document amount, DC = the operation's day.
void set_line_variables(PostingContext& context, const JournalRecord& record, double amount);

}  // namespace qor::posting
