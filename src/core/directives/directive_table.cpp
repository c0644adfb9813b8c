// The table of directives. The transport hands it to dispatch_request, so that the dispatcher
// needs no header of this folder and declares nothing that this folder defines.
#include <array>

#include "core/directives/directives.hpp"

namespace qor {
namespace {

constexpr bool kJournalChecks = true;

// Sized by its rows, so that no empty row (letter 0) can hide at its end.
constexpr auto kDirectives = std::to_array<DirectiveEntry>({
    {U'A', a_directive, kJournalChecks},
    {U'B', b_directive, false},
    {U'C', c_directive, false},
    {U'D', d_directive, kJournalChecks},
    {U'E', e_directive, false},
    {U'F', f_directive, false},
    {U'G', g_directive, false},
    {U'H', h_directive, false},
    {U'I', i_directive, false},
    {U'J', j_directive, false},
    {U'K', k_directive, kJournalChecks},
    {U'L', l_directive, false},
    {U'M', m_directive, false},
    {U'O', o_directive, kJournalChecks},
    {U'P', p_directive, kJournalChecks},
    {U'Q', q_directive, false},
    {U'R', r_directive, false},
    {U'S', s_directive, false},
    {U'T', t_directive, false},
    {U'U', u_directive, false},
    {U'V', v_directive, false},
    {U'W', w_directive, false},
    {U'?', help_directive, false},
    {U'%', profile_directive, false},
});

}  // namespace

DirectiveTable directive_table() { return kDirectives; }

}  // namespace qor
