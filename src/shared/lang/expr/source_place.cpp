#include "shared/lang/expr/source_place.hpp"

#include <fmt/format.h>

namespace qor {

std::string place_message(std::uint64_t line, std::uint64_t column, std::string_view message) {
  return fmt::format("{}:{} {}", line, column, message);
}

std::string join_place(std::uint64_t line, std::uint64_t column, std::string_view text) {
  return fmt::format("{}:{}{}{}", line, column, text.starts_with(' ') ? "" : " ", text);
}

}  // namespace qor
