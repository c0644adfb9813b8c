// The fields and pattern elements that the facts statements of a run hand to the facts store.
// Exposed for the statements and their tests; fails only with the error of an evaluated field.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "shared/lang/run/facts_statements.hpp"
#include "shared/lang/run/run_context.hpp"

namespace qor {

// The fields of a FACT or query text after the kind's limit and separator skipping; the first
// field as written.
std::vector<std::string> fact_statement_fields(const CoefficientHost& host, std::string_view text);
// The first field without the apostrophes at its ends.
std::string fact_kind_name(std::string_view first_field);
std::expected<std::vector<FactStatementItem>, RunError> fact_query_elements(CoefficientHost& host,
                                                                            std::string_view text);
// What each field of fact_statement_fields stands for: an item as it is written, or an
// expression (with the program's compiled form of it) that the run evaluates into one.
std::vector<CoefficientHost::FactQueryField> plan_fact_query(
    const CoefficientHost& host, const std::vector<std::string>& fields);
// The items of the plan, into a list made from the same plan before, whose fixed items are kept.
std::expected<void, RunError> fill_fact_query_elements(
    CoefficientHost& host, std::span<const CoefficientHost::FactQueryField> plan,
    std::vector<FactStatementItem>& elements);

}  // namespace qor
