// The fields and pattern elements that the facts statements of a run hand to the facts store.
// Exposed for the statements and their tests; fails only with the error of an evaluated field.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "shared/coefficient/run_context.hpp"

namespace qor {

// One element of a facts query pattern; no capture: blank characters; no number: 0.
struct FactPatternElement {
  enum Kind : std::uint32_t { kCapture = 0, kValue = 1, kAny = 2 };

  std::string text;
  char32_t capture_first = ' ';
  char32_t capture_second = ' ';
  double number = 0.0;
  std::uint32_t kind = kValue;
  std::uint8_t text_flag = 0;

  bool operator==(const FactPatternElement&) const = default;
};

// The fields of a FACT or query text after the kind's limit and separator skipping; the first
// field as written.
std::vector<std::string> fact_statement_fields(const CoefficientHost& host, std::string_view text);
// The first field without the apostrophes at its ends.
std::string fact_kind_name(std::string_view first_field);
std::expected<std::vector<FactPatternElement>, RunError> fact_query_elements(CoefficientHost& host,
                                                                             std::string_view text);

}  // namespace qor
