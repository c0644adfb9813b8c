#include "core/dispatcher/directive_answer.hpp"

#include <utility>

#include "shared/encoding.hpp"

namespace qor {

namespace {

bool is_error_text(std::string_view text) { return text.size() >= 2 && text.starts_with("E-"); }

// Cp866, with every LF inside the text written as CR LF.
void append_converted(std::string_view text, Bytes& out) {
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = text.find('\n', start);
    string_to_cp866(text.substr(start, lf - start), out);
    if (lf == std::string_view::npos) break;
    out.append(as_bytes("\r\n"));
    start = lf + 1;
  }
}

}  // namespace

void answer_add_line(DirectiveAnswer& answer, std::string text) {
  answer.lines.push_back(std::move(text));
}

void answer_extend(DirectiveAnswer& answer, std::vector<std::string> texts) {
  for (auto& text : texts) answer.lines.push_back(std::move(text));
}

void answer_push_line(DirectiveAnswer& answer, std::string_view message) {
  std::string line = answer.pending.value_or(std::string());
  answer.pending.reset();
  line.append(message);
  answer.lines.push_back(std::move(line));
}

void answer_append(DirectiveAnswer& answer, std::string_view text) {
  if (!answer.pending) answer.pending.emplace();
  answer.pending->append(text);
}

void answer_clear(DirectiveAnswer& answer) {
  answer.lines.clear();
  answer.pending.reset();
  answer.replaced = true;
}

std::optional<std::string> answer_error_line(const DirectiveAnswer& answer) {
  for (const auto& line : answer.lines) {
    if (is_error_text(line)) return line;
  }
  if (answer.pending && is_error_text(*answer.pending)) return *answer.pending;
  return std::nullopt;
}

bool answer_failed(const DirectiveAnswer& answer) { return answer_error_line(answer).has_value(); }

void write_answer_bytes(const DirectiveAnswer& answer, Bytes& request_output) {
  if (answer.replaced) request_output.clear();
  for (const auto& line : answer.lines) {
    append_converted(line, request_output);
    request_output.append(as_bytes("\r\n"));
  }
  if (answer.pending) append_converted(*answer.pending, request_output);
}

std::vector<std::string> accumulator_into_lines(LineAccumulator accumulator) {
  if (!accumulator.current.empty()) accumulator.lines.push_back(std::move(accumulator.current));
  return std::move(accumulator.lines);
}

DirectiveAnswer one_line_answer(std::string text) {
  DirectiveAnswer answer;
  answer.lines.push_back(std::move(text));
  return answer;
}

}  // namespace qor
