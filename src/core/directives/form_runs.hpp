// What the directives of forms and programs share: the right to every form (the "ALL" entry,
// which C and G need for client programs), the form text of R and G, and the run of a form or a
// program for the request against current balances, whose result, questions and errors become
// the answer. Refusals are answer lines; only the balance rebuild a run needs fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/dispatcher/dispatch.hpp"
#include "shared/base/rights.hpp"
#include "shared/error.hpp"

namespace qor {

// Only this exact entry of the forms list allows every form and client programs.
bool allows_every_form(const UserRights& rights);

// What R and G share before the run: the form text and its first word.
struct FormRequest {
  std::string_view text;
  std::string_view name;
};

// The form text of R or G (what follows the blanks after the letter) and its first word.
FormRequest form_request(std::string_view text);

// Brings the balances up to date; false (answered) when a kept rebuild error refuses the run.
Result<bool> balances_ready(DirectiveCall& call);

// Runs the form (R) or the program file (G) for the request into `answer`; gives the run's
// length in ticks. Within a request, a form's lines past what the request's answer may still
// hold in memory, and past `held_at_least` bytes, are handed to it as they are printed
// (DirectiveAnswer::handed_from); a program's stay in `answer`, bounded by the run.
std::int64_t run_for_request(DirectiveCall& call, const FormRequest& form,
                             const std::filesystem::path* program, DirectiveAnswer& answer,
                             std::uint64_t held_at_least = 0);

}  // namespace qor
