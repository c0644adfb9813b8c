// The parse and checks of a journal query text and the heading of its listing.
#include "core/journal/query.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/messages.hpp"
#include "shared/chars.hpp"
#include "shared/encoding.hpp"
#include "shared/text/char_scanner.hpp"
#include "shared/text/month_names.hpp"
#include "shared/text/pas_ops.hpp"
#include "shared/text/rup_compare.hpp"

namespace qor {

namespace {

// Turns the text of a J query into a JournalQuery, or into one error line. QueryParser reads the
// text item by item, each item method filling its own fields and reporting whether a token is left
// for the next one. check_and_complete then fills in missing dates, rejects impossible intervals,
// checks the requester's rights and builds the heading. It has to run after the whole parse,
// because days, months and users may come in any order. A blank text skips both stages and means
// the requester's own operations of the working day.
constexpr std::string_view kKeyCombined =
    "E-15: сочетание KEY с дpугими уточнениями или повтоpное KEY";
constexpr std::string_view kQuerySyntax = "E-29: ошибка синтаксиса команды J";
constexpr std::string_view kNoPath = "E-29: нет такого пути (PATH) в команде J";
constexpr std::string_view kAmbiguousPath = "E-29: неоднозначность PATH в команде J";
constexpr std::string_view kBadDates = "E-30: ошибка интеpвала дат в команде J";
constexpr std::string_view kBadUser = "E-31: непpавильно указано имя пользователя в команде J";
constexpr std::string_view kUserTwice =
    "E-32: имя пользователя в команде J указано более одного pаза";
constexpr std::string_view kNoViewRight = "E-33: нет пpава на пpосмотp таких опеpаций";

// Quotes the value of WORD, so that it may hold blanks, and separates the levels of PATH.
constexpr char32_t kQueryDot = U'\u00B7';
// Compared exactly, both as the requester's own name and as an entry in the list of users he may
// view.
constexpr std::string_view kAll = "ALL";

using ParseError = std::unexpected<std::string>;

// Copies the text into an owned string; the unexpected value converts to whichever expected type
// the calling method returns.
ParseError error(std::string_view text) { return ParseError(std::string(text)); }

// Rounds to the nearest whole number and clamps to the unsigned range: NaN and anything that
// rounds to 0 or less give 0, so 12.4 becomes 12 and -3 becomes 0. The clamping comes before the
// cast because converting an out-of-range double to an integer is undefined behaviour.
std::uint64_t whole_month(double value) {
  if (std::isnan(value)) return 0;
  const double whole = std::nearbyint(value);
  if (whole <= 0) return 0;
  // 2^64 is the first double past the u64 range.
  if (whole >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(whole);
}

// Twelve letters, one for each month; the run of a KEY query takes the month file from this
// letter.
bool is_month_letter(char c) { return c >= 'A' && c <= 'L'; }
bool is_capital(char c) { return c >= 'A' && c <= 'Z'; }

// The two accepted forms of a key token; nothing for any other token.
std::optional<bool> key_form(std::string_view key) {
  // Record number form, such as "B123": a month letter and then digits, seven characters at most.
  // The result true ends up in key_is_number, and the run then uses the digits as the position of
  // the record in the month file.
  if (key.size() >= 2 && key.size() <= 7 && is_month_letter(key[0])) {
    std::string_view rest = key.substr(1);
    if (rest.front() == '-') rest.remove_prefix(1);
    if (!rest.empty() && std::all_of(rest.begin(), rest.end(), chars::is_ascii_digit)) return true;
  }
  // Operation key form, exactly eight characters such as "CABC-123": a month letter, three
  // capitals, a dash and three digits. The run looks this one up in the key index instead of
  // counting records.
  if (key.size() == 8 && is_month_letter(key[0]) && is_capital(key[1]) && is_capital(key[2]) &&
      is_capital(key[3]) && key[4] == '-' && chars::is_ascii_digit(key[5]) &&
      chars::is_ascii_digit(key[6]) && chars::is_ascii_digit(key[7])) {
    return false;
  }
  return std::nullopt;
}

std::string chars_text(std::span<const char32_t> chars) {
  std::string text;
  for (char32_t c : chars) utf8_append(c, text);
  return text;
}

class QueryParser {
 public:
  // Only a reference to the context is kept, so the context must outlive the parser.
  QueryParser(const JournalQueryContext& context, std::string_view text)
      : context_(context), scanner_(char_scanner_new(text)) {}

  // Good for one call, since the finished query is moved out. The first failing item ends the
  // parse and its error is the only one reported.
  std::expected<JournalQuery, std::string> parse() {
    bool pending = true;  // the scanner holds a token no item has taken yet
    while (pending) {
      auto item = parse_item();
      if (!item) return ParseError(std::move(item.error()));
      pending = *item;
    }
    return std::move(query_);
  }

 private:
  const std::string& token() const { return scanner_.token; }

  // Moves to the next token; false at the end of the text.
  bool advance() {
    if (scanner_.at_end) return false;
    char_scanner_next(scanner_);
    return true;
  }

  // After a value: an optional "," and a second number. Gives the second number when there is
  // one, and whether a token is left for the next item.
  std::expected<std::pair<std::optional<double>, bool>, std::string> optional_second() {
    if (!advance()) return std::pair<std::optional<double>, bool>{std::nullopt, false};
    // A token other than "," belongs to the next item, so it stays in the scanner and is reported
    // as pending.
    if (token() != ",") return std::pair<std::optional<double>, bool>{std::nullopt, true};
    if (!advance()) return error(kQuerySyntax);
    if (!scanner_.is_number) return error(kQuerySyntax);
    // Saved before advance(), which replaces the scanner's current token.
    const double second = scanner_.number;
    return std::pair<std::optional<double>, bool>{second, advance()};
  }

  // The keyword is followed by "=" and something after it.
  bool expect_sign() { return advance() && token() == "=" && !scanner_.at_end; }

  std::expected<bool, std::string> parse_item() {
    if (scanner_.is_number) return day_item();
    // Left empty for a token that is not a word, so that such a token cannot match a keyword
    // below.
    const std::string word = scanner_.is_word ? token() : std::string();
    if (word == "O") {
      // O and the group mode exclude each other, and testing both flags also rejects a repeated O.
      // O is handled ahead of the KEY check below because it may be combined with KEY.
      if (query_.o_form || query_.group_mode) return error(kQuerySyntax);
      query_.o_form = true;
      return advance();
    }
    if (word == "KEY") return key_item();
    if (word == "MC" || word == "SUM" || word == "ALL" || word == "WORD" || word == "PATH" ||
        word == "USER" || token() == "{" || token() == "}") {
      // Catches an item that comes after KEY. The opposite order is caught in key_item() through
      // other_item_, so both checks are needed.
      if (!query_.key.empty()) return error(kKeyCombined);
      other_item_ = true;
    }
    if (word == "MC") return month_item();
    if (word == "SUM") return sum_item();
    if (word == "ALL") {
      // ALL and USER exclude each other; user_item() makes the same test for the other order.
      if (query_.all_users || !query_.users.empty()) return error(kQuerySyntax);
      query_.all_users = true;
      return advance();
    }
    if (word == "WORD") return word_item();
    if (word == "PATH") return path_item();
    if (word == "USER") return user_item();
    if (token() == "{" || token() == "}") {
      if (query_.o_form || query_.group_mode) return error(kQuerySyntax);
      query_.group_mode = true;
      return advance();
    }
    return error(kQuerySyntax);
  }

  std::expected<bool, std::string> day_item() {
    if (!query_.key.empty()) return error(kKeyCombined);
    other_item_ = true;
    if (query_.day_from != 0 || query_.day_to != 0) return error(kQuerySyntax);
    // A single day is an interval with equal ends: "5" gives 5 to 5, and "5,9" then moves the
    // upper end to 9. Whether the days exist is checked later, once the months are known.
    query_.day_from = query_.day_to = nearest_int32(scanner_.number);
    auto second = optional_second();
    if (!second) return ParseError(std::move(second.error()));
    if (second->first) query_.day_to = nearest_int32(*second->first);
    return second->second;
  }

  std::expected<bool, std::string> month_item() {
    if (scanner_.at_end || query_.month_from != 0) return error(kQuerySyntax);
    if (!expect_sign()) return error(kQuerySyntax);
    advance();
    if (!scanner_.is_number) return error(kQuerySyntax);
    const std::uint64_t first = whole_month(scanner_.number);
    // Tested at once, because month_from equal to 0 means that no month was given and the later
    // checks use month_from as a valid month. The upper month is stored as it comes and its range
    // is tested in check_and_complete().
    if (first < 1 || first > 12) return error(kBadDates);
    query_.month_from = query_.month_to = first;
    auto second = optional_second();
    if (!second) return ParseError(std::move(second.error()));
    if (second->first) query_.month_to = whole_month(*second->first);
    return second->second;
  }

  std::expected<bool, std::string> sum_item() {
    if (scanner_.at_end || query_.sum_given) return error(kQuerySyntax);
    if (!expect_sign()) return error(kQuerySyntax);
    advance();
    if (!scanner_.is_number) return error(kQuerySyntax);
    // One number sets both ends, so "SUM=100" looks for that amount alone; the walk widens each
    // end by a small tolerance when it compares.
    query_.sum_from = query_.sum_to = scanner_.number;
    // A separate flag is needed because 0 is a possible amount and cannot stand for "not given".
    query_.sum_given = true;
    auto second = optional_second();
    if (!second) return ParseError(std::move(second.error()));
    if (second->first) query_.sum_to = *second->first;
    return second->second;
  }

  std::expected<bool, std::string> key_item() {
    // An accepted key is never empty, so a non-empty key doubles as the mark that KEY was given.
    if (!query_.key.empty() || other_item_) return error(kKeyCombined);
    if (scanner_.at_end) return error(kQuerySyntax);
    if (!expect_sign()) return error(kQuerySyntax);
    advance();
    if (!scanner_.is_word) return error(kKeyNotAWord);
    const std::optional<bool> form = key_form(token());
    if (!form) return ParseError(fmt::format("{}{}", kBadKey, token()));
    query_.key = token();
    query_.key_is_number = *form;
    return advance();
  }

  // Index of the character under the scanner: the first one after the last token and its blanks.
  std::size_t raw_start() const { return scanner_.pos - 1; }

  // Goes on with the first non-blank character after `index`; false when nothing is left.
  bool resume_after(std::size_t index) {
    const std::vector<char32_t>& chars = scanner_.chars;
    // Trailing blanks alone must not restart the scanner, since no item would follow them; false
    // ends the parse loop.
    if (std::all_of(chars.begin() + static_cast<std::ptrdiff_t>(index) + 1, chars.end(),
                    [](char32_t c) { return c == U' '; })) {
      return false;
    }
    char_scanner_restart(scanner_, index + 1);
    return true;
  }

  std::expected<bool, std::string> word_item() {
    if (!query_.word.empty()) return error(kQuerySyntax);
    if (!query_.key.empty()) return error(kKeyCombined);
    if (query_.group_mode || scanner_.at_end) return error(kQuerySyntax);
    if (!expect_sign()) return error(kQuerySyntax);
    // The value is cut from the raw characters, not from tokens, so punctuation and digits stay as
    // typed. Without an opening dot it ends at the first blank or dot; with one it runs to the
    // closing dot, or to the end of the text if there is none.
    const std::vector<char32_t>& chars = scanner_.chars;
    std::size_t start = raw_start();
    std::size_t end = start;
    if (chars[start] == kQueryDot) {
      ++start;
      end = start;
      while (end < chars.size() && chars[end] != kQueryDot) ++end;
    } else {
      while (end < chars.size() && chars[end] != U' ' && chars[end] != kQueryDot) ++end;
    }
    query_.word = chars_text(std::span(chars).subspan(start, end - start));
    if (end >= chars.size()) return false;
    // Continues past the character that ended the word, so a closing dot is not read as the next
    // item.
    return resume_after(end);
  }

  std::expected<bool, std::string> path_item() {
    if (query_.group_mode || scanner_.at_end) return error(kQuerySyntax);
    if (!expect_sign()) return error(kQuerySyntax);
    // Takes everything up to the end of the text, blanks included, so PATH has to be the last item
    // and the method returns false on success.
    std::span<const char32_t> rest = std::span(scanner_.chars).subspan(raw_start());
    if (!rest.empty() && rest.front() == kQueryDot) rest = rest.subspan(1);
    std::vector<std::string> pieces;
    std::size_t from = 0;
    // The extra pass at i == rest.size() closes the last piece, which has no dot after it. It also
    // guarantees at least one piece, so pieces.back() below is valid.
    for (std::size_t i = 0; i <= rest.size(); ++i) {
      if (i == rest.size() || rest[i] == kQueryDot) {
        pieces.push_back(chars_text(rest.subspan(from, i - from)));
        from = i + 1;
      }
    }
    // Allows a closing dot: "·ab·cd·" splits into "ab", "cd" and an empty piece, which is dropped.
    if (pieces.back().empty()) pieces.pop_back();
    auto resolved = resolve_path(std::move(pieces));
    if (!resolved) return ParseError(std::move(resolved.error()));
    query_.path = std::move(*resolved);
    return false;
  }

  // Each piece is a folded prefix of exactly one child's name, level by level from the root.
  std::expected<std::vector<std::string>, std::string> resolve_path(
      std::vector<std::string> pieces) const {
    // Without a loaded tree no path can be resolved, so every PATH is refused.
    if (!context_.cas_tree) return error(kNoPath);
    const CasTree& tree = *context_.cas_tree;
    std::size_t node = 0;
    for (std::string& piece : pieces) {
      const std::int32_t length = static_cast<std::int32_t>(utf8_length(piece));
      std::optional<std::size_t> found;
      for (const CasChild& child : tree.node(node).children) {
        const std::string& name = tree.node(child.index).name;
        if (name.empty() || piece.empty()) continue;
        if (!rup_compare(pas_copy(name, 1, length), piece)) continue;
        // The scan goes on after the first match precisely to notice a second one.
        if (found) return error(kAmbiguousPath);
        found = child.index;
      }
      if (!found) return error(kNoPath);
      node = *found;
      // The typed prefix is replaced by the full name, because the walk compares path levels with
      // the levels stored in each record.
      piece = tree.node(node).name;
    }
    return pieces;
  }

  std::expected<bool, std::string> user_item() {
    if (scanner_.at_end || !query_.users.empty() || query_.all_users) return error(kQuerySyntax);
    if (!advance() || token() != "=") return error(kQuerySyntax);
    // Each round takes one name and then looks for a comma. A comma demands another name, so a
    // trailing one is a syntax error; any other token is left for the next item.
    while (true) {
      if (!advance() || !scanner_.is_word) return error(kQuerySyntax);
      const std::string& name = token();
      const RightsTable& users = *context_.rights;
      // The name must be in the rights table, letter case ignored. The table pointer is used
      // without a test, so the context must supply it.
      if (std::none_of(users.begin(), users.end(),
                       [&](const UserRights& user) { return eq_ignore_case(user.name, name); })) {
        return error(kBadUser);
      }
      if (std::find(query_.users.begin(), query_.users.end(), name) != query_.users.end()) {
        return error(kUserTwice);
      }
      query_.users.push_back(name);
      if (!advance()) return false;
      if (token() != ",") return true;
    }
  }

  const JournalQueryContext& context_;
  CharScanner scanner_;
  JournalQuery query_;
  bool other_item_ = false;  // an item other than O and KEY was given
};

// The users part and the dates of the heading; the caller has put the opening words.
void append_dates(const JournalQuery& query, std::string& heading) {
  // Both months must already be validated. A single day gives " 5 " and the month, with a leading
  // blank; an interval within one month names the month once, and an interval across months names
  // both.
  const std::string_view from_name = month_genitive(query.month_from);
  const std::string_view to_name = month_genitive(query.month_to);
  const bool same_month = query.month_from == query.month_to;
  if (query.day_from == query.day_to && same_month) {
    heading += fmt::format(" {} {}", query.day_from, from_name);
  } else if (same_month) {
    heading += fmt::format("с {} по {} {}", query.day_from, query.day_to, from_name);
  } else {
    heading += fmt::format("с {} {} по {} {}", query.day_from, from_name, query.day_to, to_name);
  }
}

std::optional<std::string_view> check_and_complete(JournalQuery& query,
                                                   const JournalQueryContext& context,
                                                   const UserRights& requester) {
  if (query.month_from == 0) {
    // No MC: the working month is used, with the working day when no day was given either.
    query.month_from = query.month_to = static_cast<std::uint64_t>(context.month);
    // A day is given when either end is; "0,5" keeps its 0 and fails the interval check.
    if (query.day_from == 0 && query.day_to == 0) query.day_from = query.day_to = context.day;
  } else if (query.day_from == 0 && query.day_to == 0) {
    // Months without days cover them whole: "MC=2,3" runs from 1 February to the last day of
    // March.
    query.day_from = 1;
    // Keeps month_length() from being called with a month outside 1..12; such a query is refused
    // by the interval check below.
    if (query.month_to >= 1 && query.month_to <= 12) {
      query.day_to = month_length(query.month_to, context.year);
    }
  }
  // The order matters: month_to is proved to be in 1..12 before month_length() receives it. A
  // smaller last day is an error only within one month, so days 25,5 with "MC=3,4" are accepted as
  // 25 March to 5 April.
  if (query.day_from < 1 || query.month_to < 1 || query.month_to > 12 ||
      query.day_from > month_length(query.month_from, context.year) ||
      query.day_to > month_length(query.month_to, context.year) ||
      (query.day_to < query.day_from && query.month_from == query.month_to)) {
    return kBadDates;
  }
  // With no users named the second test finds nothing foreign and passes, as the query then covers
  // only the requester's own operations. A KEY query gets a further check in the run, against the
  // author of the operation found.
  if (query.all_users ? !user_list_has_all(requester) : next_foreign_user(query.users, requester)) {
    return kNoViewRight;
  }
  std::string heading;
  if (query.group_mode) heading += "{} ";
  if (query.all_users) {
    heading += "всех пользователей ";
  } else {
    // The singular also serves an empty list, where the requester's own name follows.
    heading += query.users.size() < 2 ? "пользователя " : "пользователей ";
    if (query.users.empty()) {
      heading += requester.name + " ";
    } else {
      for (std::size_t i = 0; i < query.users.size(); ++i) {
        heading += query.users[i];
        heading += i + 1 < query.users.size() ? ", " : " ";
      }
    }
  }
  append_dates(query, heading);
  query.heading = std::move(heading);
  return std::nullopt;
}

}  // namespace

bool user_list_has_all(const UserRights& requester) {
  return requester.name == kAll ||
         std::find(requester.view_users.begin(), requester.view_users.end(), kAll) !=
             requester.view_users.end();
}

// Stops at the first name the requester may not view; an empty list gives false.
bool next_foreign_user(std::span<const std::string> names, const UserRights& requester) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return !may_access_user(requester.name, requester.view_users, name);
  });
}

std::optional<char32_t> nth_char(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  // Counting starts at 1, so n == 0 matches nothing. Characters have varying byte lengths, so each
  // call decodes from the start of the text.
  for (std::size_t i = 1; pos < text.size(); ++i) {
    const char32_t c = utf8_next(text, pos);
    if (i == n) return c;
  }
  return std::nullopt;
}

std::string first_chars(std::string_view text, std::int64_t n) {
  // Callers may pass a difference that has gone negative, as the group record does when it
  // subtracts the tail length from the text length.
  if (n <= 0) return {};
  // pas_copy() is given a 32-bit count, so a larger n is capped rather than wrapped by the cast.
  return pas_copy(text, 1, static_cast<std::int32_t>(std::min<std::int64_t>(n, INT32_MAX)));
}

std::expected<JournalQuery, std::string> parse_journal_query(const JournalQueryContext& context,
                                                             std::string_view text,
                                                             const UserRights& requester) {
  if (is_blank(text)) {
    // The dates come straight from the context and no right is checked, as only the requester's
    // own operations are asked for. The two blanks in the heading match what the checked path
    // produces for a single day.
    JournalQuery query;
    query.month_from = query.month_to = static_cast<std::uint64_t>(context.month);
    query.day_from = query.day_to = context.day;
    query.heading = fmt::format("пользователя {}  {} {}", requester.name, context.day,
                                month_genitive(query.month_from));
    return query;
  }
  auto parsed = QueryParser(context, text).parse();
  if (!parsed) return parsed;
  // Completes the parsed query in place, so the value returned below already has its dates and
  // heading.
  if (auto failed = check_and_complete(*parsed, context, requester)) return error(*failed);
  return parsed;
}

}  // namespace qor
