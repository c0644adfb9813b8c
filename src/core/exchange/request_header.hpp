// Owned by the transport helper, which extends this header (parser, reader and the rest of the
// column fields); the dispatcher wrote this first minimal form because it codes against it.
//
// One parsed request line, and what the dispatcher receives for it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/bytes.hpp"

namespace qor {

inline constexpr std::size_t kNamedValueCount = 10;

struct RequestHeader {
  std::string user_name;  // at most 12 characters, ASCII letters upper-cased
  std::string user_key;   // at most 12 characters, unchanged
  std::string header_text;
  std::string directive = "x";
  std::string line_text;
  std::string header_field_1;
  std::string header_field_2;
  std::array<std::pair<std::string, std::string>, kNamedValueCount> named_values;
  std::uint64_t named_count = 0;
  std::optional<std::vector<Bytes>> program_lines;  // the program of a C or G directive
  std::uint64_t directive_column = 1;
  std::uint64_t header_mode = 6;
  std::uint64_t first_month = 1;
  std::uint64_t last_month = 12;
  std::uint64_t first_day = 0;
  std::uint64_t last_day = 0;
  bool group_digits = false;
  bool use_precision = false;
  bool cache_allowed = true;
};

// A copy of the line's header with all its fields, program lines included.
struct DirectiveRequest {
  RequestHeader header;
};

}  // namespace qor
