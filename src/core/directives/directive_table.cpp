// The table of directives. The transport hands it to dispatch_request, so that the dispatcher
// needs no header of this folder and declares nothing that this folder defines.
#include <array>
#include <cstdint>

#include "core/directives/directives.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/messages.hpp"
#include "shared/encoding.hpp"
#include "shared/text_util.hpp"

namespace qor {
namespace {

using enum ArgumentForm;

// What a requester the rights table does not know gets; the transport refuses him before any
// line runs, so only a line dispatched alone meets these.
constexpr UnknownRequester kServed{};
constexpr UnknownRequester line(std::string_view text) {
  return {UnknownRequester::Answer::kLine, text};
}
constexpr UnknownRequester kWrongCommandLine = line(kWrongCommand);

// Sized by its rows, so that no empty row (letter 0) can hide at its end.
constexpr auto kDirectives = std::to_array<DirectiveEntry>({
    {U'A', a_directive, kNonEmpty, kWrongCommandLine,
     kTouchesBatch | kOpensTxn | kChangesAccounts | kHasHelp},
    {U'B', b_directive, kAsWritten, line(kAccessDenied)},
    {U'C', c_directive, kAsWritten, kWrongCommandLine, kTakesProgram},
    {U'D', d_directive, kNonEmpty, kWrongCommandLine, kTouchesBatch | kOpensTxn | kHasHelp},
    // E evaluates an empty text too, and evaluates it restricted for an unknown requester.
    {U'E', e_directive, kAfterBlank, kServed, kHasHelp},
    {U'F', f_directive, kAsWritten, kWrongCommandLine, kHasHelp},
    {U'G', g_directive, kNonEmpty, kWrongCommandLine, kOpensTxn | kTakesProgram},
    // Written without a line end; it still stops the request.
    {U'H', h_directive, kAsWritten, {UnknownRequester::Answer::kPending, kAccessDenied}, kOpensTxn},
    // No error: the client learns that the base does not know him.
    {U'I', i_directive, kAsWritten, line("NO"), kHasHelp},
    {U'J', j_directive, kAsWritten, kWrongCommandLine, kHasHelp},
    {U'K', k_directive, kNonEmpty, kWrongCommandLine,
     kTouchesBatch | kOpensTxn | kChangesAccounts | kHasHelp},
    {U'L', l_directive, kNonEmpty, kWrongCommandLine, kHasHelp},
    {U'M', m_directive, kNonEmpty, kWrongCommandLine, kHasHelp},
    {U'O', o_directive, kNonEmpty, kWrongCommandLine, kTouchesBatch | kOpensTxn | kHasHelp},
    {U'P', p_directive, kNonEmpty, kWrongCommandLine, kTouchesBatch | kOpensTxn},
    {U'Q', q_directive, kAsWritten, kWrongCommandLine, kOpensTxn | kHasHelp},
    {U'R', r_directive, kNonEmpty, kWrongCommandLine, kOpensTxn | kHasHelp},
    // The report of nobody: the header and empty cells.
    {U'S', s_directive, kAsWritten, kServed, kHasHelp},
    {U'T', t_directive, kAsWritten, kWrongCommandLine, kHasHelp},
    // "U:" refuses him as it refuses a user without the U right, any other U with E-04.
    {U'U', u_directive, kAsWritten, kServed, kHasHelp},
    {U'V', v_directive, kAsWritten, kServed, kHasHelp},
    {U'W', w_directive, kAsWritten, kWrongCommandLine, kOpensTxn | kRunsWhileWOn | kHasHelp},
    {U'?', help_directive, kAsWritten, kServed, kHasHelp},
    {U'%', profile_directive, kAsWritten, line(kNoRightU)},
});

// What each letter's line does to the base. These change it; every other letter, those without
// a row included, reads: B, C, E, F, G, I, J, L, M, R, S, T, U, V, X, ? and %. H changes it only
// as "H -", which empties the form response cache, and reads as the listing of the cache.
enum class LineWork : std::uint8_t { kChanges, kChangesWithDash };
struct ChangingLine {
  char32_t letter;
  LineWork work;
};
constexpr auto kChangingLines = std::to_array<ChangingLine>({
    {U'A', LineWork::kChanges},
    {U'D', LineWork::kChanges},
    {U'H', LineWork::kChangesWithDash},
    {U'K', LineWork::kChanges},
    {U'O', LineWork::kChanges},
    {U'P', LineWork::kChanges},
    {U'Q', LineWork::kChanges},
    {U'W', LineWork::kChanges},
});

}  // namespace

DirectiveTable directive_table() { return kDirectives; }

bool line_changes_base(std::string_view directive) {
  const char32_t letter = directive_letter(directive);
  for (const ChangingLine& line : kChangingLines) {
    if (line.letter != letter) continue;
    if (line.work == LineWork::kChanges) return true;
    // As h_directive reads its argument: the text after the letter, blanks skipped.
    std::size_t after = 0;
    (void)utf8_next(directive, after);
    return trim_leading_blanks(directive.substr(after)) == "-";
  }
  return false;
}

}  // namespace qor
