// The request log's entries of a request's directives, and the key an O line logs.
#include "core/box/log_safe.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/messages.hpp"
#include "core/transport/transport.hpp"
#include "shared/encoding.hpp"
#include "shared/text/rup_compare.hpp"
#include "shared/text_util.hpp"

namespace qor {
namespace {

// Builds the request log's entry for one executed directive and hands it to the sink, and
// separately works out which key an O directive entered. The two meet in the caller: run_lines
// takes the key while the answer still holds its pending line, then passes it to the report.
// Neither keeps state between calls.
bool starts_with_error(std::string_view text) { return text.starts_with("E-"); }

// The first `limit` characters of a text, and whether it had more.
std::pair<std::string, bool> first_chars(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  // The limit counts decoded characters, not bytes, so the cut never falls inside a sequence: 80
  // two-byte letters keep 160 bytes.
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n) utf8_next(text, pos);
  return {std::string(text.substr(0, pos)), pos < text.size()};
}

}  // namespace

void report_directive(const RequestLogSink& sink, std::string_view user_name,
                      std::string_view directive, std::uint64_t elapsed_ms,
                      const std::optional<std::string>& error_line,
                      const platform::DateTime& request_time,
                      const std::optional<std::string>& o_key, bool change) {
  if (directive == "E 1" || !sink) return;
  RequestLogEntry entry;
  entry.user_name = log_safe(user_name);
  entry.directive = log_safe(directive);
  entry.elapsed_ms = elapsed_ms;
  if (error_line) {
    auto [head, longer] = first_chars(*error_line, kLoggedErrorChars);
    entry.error = log_safe(head) + (longer ? "…" : "");
  }
  entry.request_time = request_time;
  if (o_key) entry.o_key = log_safe(*o_key);
  entry.change = change;
  sink(entry);
}

std::optional<std::string> o_directive_key(std::string_view directive,
                                           const DirectiveAnswer& answer) {
  if (directive_letter(directive) != U'O') return std::nullopt;
  std::size_t start = 0;
  // For "O 5" (size 3) start goes 0, 2, 4, and 4 > 3 ends the loop; doubled blanks give empty
  // words, which are skipped.
  while (start <= directive.size()) {
    std::size_t end = directive.find(' ', start);
    if (end == std::string_view::npos) end = directive.size();
    const std::string_view word = directive.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    // A word beginning with this mark ends the search, so a "key" after it does not count.
    if (word.starts_with("·")) break;
    // "KEY" and "key=7" match, "keys" does not.
    if (eq_ignore_case(word, "key") ||
        (word.size() >= 4 && eq_ignore_case(word.substr(0, 4), "key="))) {
      return std::nullopt;
    }
  }
  for (const std::string& line : answer.lines) {
    if (starts_with_error(line)) return std::nullopt;
  }
  // The pending line can itself be the error, so it is checked apart from the lines.
  if (!answer.pending || starts_with_error(*answer.pending)) return std::nullopt;
  const std::string_view key = trim_white(*answer.pending);
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

}  // namespace qor
