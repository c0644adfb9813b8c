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
    {U'C', c_directive, kAsWritten, kWrongCommandLine, kTakesProgram | kUsesKinds},
    {U'D', d_directive, kNonEmpty, kWrongCommandLine,
     kTouchesBatch | kOpensTxn | kHasHelp | kUsesKinds},
    // E evaluates an empty text too, and evaluates it restricted for an unknown requester.
    {U'E', e_directive, kAfterBlank, kServed, kHasHelp | kUsesKinds},
    {U'F', f_directive, kAsWritten, kWrongCommandLine, kHasHelp | kUsesKinds},
    {U'G', g_directive, kNonEmpty, kWrongCommandLine, kOpensTxn | kTakesProgram | kUsesKinds},
    // Written without a line end; it still stops the request.
    {U'H', h_directive, kAsWritten, {UnknownRequester::Answer::kPending, kAccessDenied}, kOpensTxn},
    // No error: the client learns that the base does not know him.
    {U'I', i_directive, kAsWritten, line("NO"), kHasHelp},
    {U'J', j_directive, kAsWritten, kWrongCommandLine, kHasHelp},
    {U'K', k_directive, kNonEmpty, kWrongCommandLine,
     kTouchesBatch | kOpensTxn | kChangesAccounts | kHasHelp},
    {U'L', l_directive, kNonEmpty, kWrongCommandLine, kHasHelp},
    {U'M', m_directive, kNonEmpty, kWrongCommandLine, kHasHelp},
    {U'O', o_directive, kNonEmpty, kWrongCommandLine,
     kTouchesBatch | kOpensTxn | kHasHelp | kUsesKinds},
    {U'P', p_directive, kNonEmpty, kWrongCommandLine, kTouchesBatch | kOpensTxn},
    {U'Q', q_directive, kAsWritten, kWrongCommandLine, kOpensTxn | kHasHelp | kUsesKinds},
    {U'R', r_directive, kNonEmpty, kWrongCommandLine, kOpensTxn | kHasHelp | kUsesKinds},
    // The report of nobody: the header and empty cells.
    {U'S', s_directive, kAsWritten, kServed, kHasHelp | kUsesKinds},
    {U'T', t_directive, kAsWritten, kWrongCommandLine, kHasHelp},
    // "U:" refuses him as it refuses a user without the U right, any other U with E-04.
    {U'U', u_directive, kAsWritten, kServed, kHasHelp},
    {U'V', v_directive, kAsWritten, kServed, kHasHelp},
    {U'W', w_directive, kAsWritten, kWrongCommandLine,
     kOpensTxn | kRunsWhileWOn | kHasHelp | kUsesKinds},
    {U'?', help_directive, kAsWritten, kServed, kHasHelp},
    {U'%', profile_directive, kAsWritten, line(kNoRightU), kUsesKinds},
});

}  // namespace

DirectiveTable directive_table() { return kDirectives; }

}  // namespace qor
