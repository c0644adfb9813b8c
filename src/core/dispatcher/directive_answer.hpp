// What one directive answers: complete lines and one pending partial line, and a flag that makes
// the answer replace everything earlier directives of the same request answered. Every handler
// writes its output only through the operations below; the texts are UTF-8 and become Cp866 only
// when the answer is written into the answer file. Nothing here touches the disk or fails.
//
// Also the LineAccumulator, the simpler line builder of the journal query.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/bytes.hpp"

namespace qor {

struct DirectiveAnswer {
  std::vector<std::string> lines;  // complete lines, without line ends
  // The partial line still being built; absent and present-but-empty are different states.
  std::optional<std::string> pending;
  bool replaced = false;  // drops what earlier directives of the request answered

  bool operator==(const DirectiveAnswer&) const = default;
};

// Appends a new last line; the pending text stays pending (it is written after all lines).
void answer_add_line(DirectiveAnswer& answer, std::string text);
void answer_extend(DirectiveAnswer& answer, std::vector<std::string> texts);
// Finishes the pending text (absent counts as empty) with the message as a line; no pending
// text is left.
void answer_push_line(DirectiveAnswer& answer, std::string_view message);
// Appends to the pending text, making it present first.
void answer_append(DirectiveAnswer& answer, std::string_view text);
// No lines, no pending text, and the answer replaces the request's earlier output.
void answer_clear(DirectiveAnswer& answer);

// A line of at least two characters beginning with "E-", or when no line is one, such a pending
// text: the directive failed and its request stops.
bool answer_failed(const DirectiveAnswer& answer);
// The first error line as answer_failed finds it (a line, else the pending text).
std::optional<std::string> answer_error_line(const DirectiveAnswer& answer);
// Writes the answer after the request's output so far: a replacing answer first drops that
// output; every line is Cp866 with its inner LFs turned into CR LF and is closed by CR LF; the
// pending text follows without a line end.
void write_answer_bytes(const DirectiveAnswer& answer, Bytes& request_output);

struct LineAccumulator {
  std::vector<std::string> lines;
  std::string current;  // the line being built
};

// The lines, with a non-empty current line appended as the last.
std::vector<std::string> accumulator_into_lines(LineAccumulator accumulator);

// An answer of the one line `text`.
DirectiveAnswer one_line_answer(std::string text);

}  // namespace qor
