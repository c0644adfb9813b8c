// The place of a form-language message in its source, "<line>:<column>" before the text, as the
// compiler's and the run's errors show it to clients. Two ways to join: most messages get one
// blank after the place whatever they begin with; some texts begin with their own blank and must
// not get a second one. Pure formatting; nothing here fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qor {

// "<line>:<column> <message>": a message that begins with a blank keeps it (two blanks).
std::string place_message(std::uint64_t line, std::uint64_t column, std::string_view message);

// "<line>:<column>" and the text with exactly one blank between: a text that begins with a blank
// brings its own.
std::string join_place(std::uint64_t line, std::uint64_t column, std::string_view text);

}  // namespace qor
