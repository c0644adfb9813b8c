#include "core/dispatcher/directive_answer.hpp"

#include <cstring>
#include <utility>

#include "core/box/answer_spool.hpp"
#include "shared/encoding.hpp"

namespace qor {

namespace {

bool is_error_text(std::string_view text) { return text.size() >= 2 && text.starts_with("E-"); }

bool is_error_bytes(BytesView line) { return line.size() >= 2 && line[0] == 'E' && line[1] == '-'; }

const Byte* find_lf(const Byte* from, const Byte* end) {
  return static_cast<const Byte*>(std::memchr(from, '\n', static_cast<std::size_t>(end - from)));
}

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
  // A report's lines are most of its answer: taken over whole, or moved in after one reserve.
  if (answer.lines.empty()) {
    answer.lines = std::move(texts);
    return;
  }
  answer.lines.reserve(answer.lines.size() + texts.size());
  for (auto& text : texts) answer.lines.push_back(std::move(text));
}

void answer_finish_line(DirectiveAnswer& answer, std::string_view message) {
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
  answer.encoded.clear();
  answer.pending.reset();
  answer.handed_from.reset();
  answer.replaced = true;
}

void answer_append_encoded(DirectiveAnswer& answer, Bytes lines) {
  if (answer.encoded.empty()) {
    answer.encoded = std::move(lines);
  } else {
    answer.encoded.append(lines);
  }
}

void answer_append_cp866_text(DirectiveAnswer& answer, Bytes text) {
  const Byte* const begin = text.data();
  const Byte* const end = begin + text.size();
  // One look at every line: whether any is an error line, and whether any LF lacks its CR.
  bool error = false;
  std::size_t bare_lfs = 0;
  const Byte* tail = begin;  // start of the piece after the last LF
  for (const Byte* lf; tail < end && (lf = find_lf(tail, end)) != nullptr; tail = lf + 1) {
    const bool has_cr = lf > tail && lf[-1] == '\r';
    if (!has_cr) ++bare_lfs;
    error = error || is_error_bytes(BytesView(tail, static_cast<std::size_t>(lf - tail) - has_cr));
  }
  const std::string rest = cp866_to_string(BytesView(tail, static_cast<std::size_t>(end - tail)));
  if (error) {
    // The rare answer that holds an error line goes the way of texts, lines before the rest.
    for (const Byte* line = begin; line < tail;) {
      const Byte* lf = find_lf(line, tail);
      const std::size_t size = static_cast<std::size_t>(lf - line) - (lf > line && lf[-1] == '\r');
      answer_add_line(answer, cp866_to_string(BytesView(line, size)));
      line = lf + 1;
    }
  } else if (bare_lfs == 0) {
    // The usual answer, written as the file holds it: its bytes are taken over, not copied.
    text.resize(static_cast<std::size_t>(tail - begin));
    answer_append_encoded(answer, std::move(text));
  } else {
    answer.encoded.reserve(answer.encoded.size() + static_cast<std::size_t>(tail - begin) +
                           bare_lfs);
    for (const Byte* line = begin; line < tail;) {
      const Byte* lf = find_lf(line, tail);
      const bool has_cr = lf > line && lf[-1] == '\r';
      answer.encoded.append(line, static_cast<std::size_t>(lf - line) - has_cr);
      answer.encoded.append(as_bytes("\r\n"));
      line = lf + 1;
    }
  }
  if (!rest.empty()) answer_append(answer, rest);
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
  // Room for the whole answer at once (its Cp866 takes about the bytes of its UTF-8), so a
  // long report is not copied again and again as it grows.
  std::size_t room = request_output.size() + answer.encoded.size();
  for (const auto& line : answer.lines) room += line.size() + 2;
  if (answer.pending) room += answer.pending->size();
  request_output.reserve(room);
  for (const auto& line : answer.lines) encode_answer_line(line, request_output);
  request_output.append(answer.encoded);
  if (answer.pending) append_converted(*answer.pending, request_output);
}

void write_answer_bytes(DirectiveAnswer&& answer, Bytes& request_output) {
  if (answer.replaced) request_output.clear();
  if (request_output.empty() && answer.lines.empty()) {
    request_output = std::move(answer.encoded);
    if (answer.pending) append_converted(*answer.pending, request_output);
    return;
  }
  write_answer_bytes(answer, request_output);
}

void write_answer_bytes(DirectiveAnswer&& answer, AnswerSpool& request_output) {
  if (answer.replaced) request_output.clear();
  if (answer.lines.empty() && !answer.pending) {
    request_output.append(std::move(answer.encoded));
    return;
  }
  Bytes bytes;
  answer.replaced = false;
  write_answer_bytes(std::move(answer), bytes);
  request_output.append(std::move(bytes));
}

void encode_answer_line(std::string_view text, Bytes& out) {
  append_converted(text, out);
  out.append(as_bytes("\r\n"));
}

std::vector<std::string> answer_text_lines(const DirectiveAnswer& answer) {
  std::vector<std::string> lines = answer.lines;
  append_crlf_lines(answer.encoded, lines);
  return lines;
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
