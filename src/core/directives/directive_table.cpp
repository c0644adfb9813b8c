// The table of directives. The transport hands it to dispatch_request, so that the dispatcher
// needs no header of this folder and declares nothing that this folder defines.
#include <array>

#include "core/directives/directives.hpp"
#include "core/messages.hpp"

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
    {U'A', a_directive, kNonEmpty, kWrongCommandLine, kTouchesBatch | kOpensTxn | kChangesAccounts},
    {U'B', b_directive, kAsWritten, line(kAccessDenied)},
    {U'C', c_directive, kAsWritten, kWrongCommandLine, kTakesProgram},
    {U'D', d_directive, kNonEmpty, kWrongCommandLine, kTouchesBatch | kOpensTxn},
    // E evaluates an empty text too, and evaluates it restricted for an unknown requester.
    {U'E', e_directive, kAfterBlank, kServed},
    {U'F', f_directive, kAsWritten, kWrongCommandLine},
    {U'G', g_directive, kNonEmpty, kWrongCommandLine, kOpensTxn | kTakesProgram},
    // Written without a line end; it still stops the request.
    {U'H', h_directive, kAsWritten, {UnknownRequester::Answer::kPending, kAccessDenied}, kOpensTxn},
    // No error: the client learns that the base does not know him.
    {U'I', i_directive, kAsWritten, line("NO")},
    {U'J', j_directive, kAsWritten, kWrongCommandLine},
    {U'K', k_directive, kNonEmpty, kWrongCommandLine, kTouchesBatch | kOpensTxn | kChangesAccounts},
    {U'L', l_directive, kNonEmpty, kWrongCommandLine},
    {U'M', m_directive, kNonEmpty, kWrongCommandLine},
    {U'O', o_directive, kNonEmpty, kWrongCommandLine, kTouchesBatch | kOpensTxn},
    {U'P', p_directive, kNonEmpty, kWrongCommandLine, kTouchesBatch | kOpensTxn},
    {U'Q', q_directive, kAsWritten, kWrongCommandLine, kOpensTxn},
    {U'R', r_directive, kNonEmpty, kWrongCommandLine, kOpensTxn},
    // The report of nobody: the header and empty cells.
    {U'S', s_directive, kAsWritten, kServed},
    {U'T', t_directive, kAsWritten, kWrongCommandLine},
    // "U:" refuses him as it refuses a user without the U right, any other U with E-04.
    {U'U', u_directive, kAsWritten, kServed},
    {U'V', v_directive, kAsWritten, kServed},
    {U'W', w_directive, kAsWritten, kWrongCommandLine, kOpensTxn | kRunsWhileWOn},
    {U'?', help_directive, kAsWritten, kServed},
    {U'%', profile_directive, kAsWritten, line(kNoRightU)},
});

}  // namespace

DirectiveTable directive_table() { return kDirectives; }

}  // namespace qor
