// The table of directives. The transport hands it to dispatch_request, so that the dispatcher
// needs no header of this folder and declares nothing that this folder defines.
#include <array>

#include "core/directives/directives.hpp"
#include "core/messages.hpp"

namespace qor {
namespace {

using enum ArgumentForm;

constexpr UnknownRequester kServed{};
constexpr UnknownRequester kWrongCommandLine{UnknownRequester::Answer::kLine, kWrongCommand};

// Sized by its rows, so that no empty row (letter 0) can hide at its end.
constexpr auto kDirectives = std::to_array<DirectiveEntry>({
    {U'A', a_directive, kNonEmpty, kWrongCommandLine, kTouchesBatch | kOpensTxn | kChangesAccounts},
    {U'B', b_directive, kAsWritten, kServed},
    {U'C', c_directive, kAsWritten, kServed, kTakesProgram},
    {U'D', d_directive, kNonEmpty, kWrongCommandLine, kTouchesBatch | kOpensTxn},
    {U'E', e_directive, kAsWritten, kServed},
    {U'F', f_directive, kAsWritten, kServed},
    {U'G', g_directive, kAsWritten, kServed, kOpensTxn | kTakesProgram},
    {U'H', h_directive, kAsWritten, kServed, kOpensTxn},
    {U'I', i_directive, kAsWritten, kServed},
    {U'J', j_directive, kAsWritten, kServed},
    {U'K', k_directive, kNonEmpty, kWrongCommandLine, kTouchesBatch | kOpensTxn | kChangesAccounts},
    {U'L', l_directive, kAsWritten, kServed},
    {U'M', m_directive, kAsWritten, kServed},
    {U'O', o_directive, kNonEmpty, kWrongCommandLine, kTouchesBatch | kOpensTxn},
    {U'P', p_directive, kNonEmpty, kWrongCommandLine, kTouchesBatch | kOpensTxn},
    {U'Q', q_directive, kAsWritten, kServed, kOpensTxn},
    {U'R', r_directive, kAsWritten, kServed, kOpensTxn},
    {U'S', s_directive, kAsWritten, kServed},
    {U'T', t_directive, kAsWritten, kServed},
    {U'U', u_directive, kAsWritten, kServed},
    {U'V', v_directive, kAsWritten, kServed},
    {U'W', w_directive, kAsWritten, kServed, kOpensTxn | kRunsWhileWOn},
    {U'?', help_directive, kAsWritten, kServed},
    {U'%', profile_directive, kAsWritten, kServed},
});

}  // namespace

DirectiveTable directive_table() { return kDirectives; }

}  // namespace qor
