// What one directive answers: complete lines and one pending partial line, and a flag that makes
// the answer replace everything earlier directives of the same request answered. Every handler
// writes its output only through the operations below; the texts are UTF-8 and become Cp866 only
// when the answer is written into the answer file. An answer of very many lines (a month's
// listing, a cached form answer) may carry its lines already encoded instead, as the bytes the
// answer file gets, so that they are never made into texts and back. Nothing here touches the
// disk or fails.
//
// Also the LineAccumulator, the simpler line builder of the journal query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/bytes.hpp"

namespace qor {

class AnswerSpool;

struct DirectiveAnswer {
  std::vector<std::string> lines;  // complete lines, without line ends
  // Complete lines after `lines`, in Cp866 and each closed by CR LF. None of them is an error
  // line, and no line is added after them (only the pending text follows).
  Bytes encoded;
  // The partial line still being built; absent and present-but-empty are different states.
  std::optional<std::string> pending;
  bool replaced = false;  // drops what earlier directives of the request answered
  // Set when the directive handed its first lines to the request's answer as it made them (a
  // stored form's long report): the size that answer had before them. They come before
  // everything above, and stay the directive's own: when the request stops on this answer, the
  // request's answer keeps them and drops only what came before them.
  std::optional<std::uint64_t> handed_from;

  bool operator==(const DirectiveAnswer&) const = default;
};

// Appends a new last line; the pending text stays pending (it is written after all lines).
void answer_add_line(DirectiveAnswer& answer, std::string text);
void answer_extend(DirectiveAnswer& answer, std::vector<std::string> texts);
// Finishes the pending text (absent counts as empty) with the message as a line; no pending
// text is left.
void answer_finish_line(DirectiveAnswer& answer, std::string_view message);
// Appends to the pending text, making it present first.
void answer_append(DirectiveAnswer& answer, std::string_view text);
// No lines, no pending text, nothing handed on, and the answer replaces the request's earlier
// output.
void answer_clear(DirectiveAnswer& answer);
// Appends complete lines already encoded as the answer file takes them (Cp866, each closed by
// CR LF, none an error line); they are the answer's last lines.
void answer_append_encoded(DirectiveAnswer& answer, Bytes lines);
// Appends the lines of a Cp866 text: split at each LF, a CR before the LF dropped, a last piece
// without LF appended to the pending text. Written back, that is the text with a CR put before
// each LF that lacks one. The lines stay encoded unless one is an error line, which the answer
// must hold as text for its request to stop.
void answer_append_cp866_text(DirectiveAnswer& answer, Bytes text);

// A line of at least two characters beginning with "E-", or when no line is one, such a pending
// text: the directive failed and its request stops. (Encoded lines are never error lines.)
bool answer_failed(const DirectiveAnswer& answer);
// The first error line as answer_failed finds it (a line, else the pending text).
std::optional<std::string> answer_error_line(const DirectiveAnswer& answer);
// Writes the answer after the request's output so far: a replacing answer first drops that
// output; every line is Cp866 with its inner LFs turned into CR LF and is closed by CR LF; the
// pending text follows without a line end.
void write_answer_bytes(const DirectiveAnswer& answer, Bytes& request_output);
// The same for an answer no longer needed: its encoded lines are moved, not copied, when they
// are the whole output.
void write_answer_bytes(DirectiveAnswer&& answer, Bytes& request_output);
// The same into a request's answer as it is made (box/answer_spool.hpp): an answer of encoded
// lines alone is moved in whole.
void write_answer_bytes(DirectiveAnswer&& answer, AnswerSpool& request_output);
// Appends one line as write_answer_bytes writes it: Cp866, inner LFs as CR LF, closed by CR LF.
void encode_answer_line(std::string_view text, Bytes& out);

// The complete lines of the answer as texts, the encoded ones decoded and split at each CR LF;
// for callers that look at what an answer says rather than write it.
std::vector<std::string> answer_text_lines(const DirectiveAnswer& answer);

struct LineAccumulator {
  std::vector<std::string> lines;
  std::string current;  // the line being built
};

// The lines, with a non-empty current line appended as the last.
std::vector<std::string> accumulator_into_lines(LineAccumulator accumulator);

// An answer of the one line `text`.
DirectiveAnswer one_line_answer(std::string text);

}  // namespace qor
