// The output of a run: print lines with their value fields (widths, decimals, wrapped texts and
// their carry), PRINTSTR, ERROR, and the redirection of one print line into a file. Output goes
// to the host's lines, or nowhere in a coefficient-file run, or into the redirect file of the
// line being printed (its write errors are ignored). Fails only on opening a file, on a number
// where a text is needed, and with the error of a coefficient file's ERROR.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/fs.hpp"
#include "platform/memory.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/run/run_context.hpp"
#include "shared/lang/run/run_internal.hpp"
#include "shared/text/fst_format.hpp"

namespace qor {
namespace {

constexpr std::string_view kNotText = " Это выpажение должно выдавать стpоку, а не число";

// Byte offset after the first `n` characters (the text's size when it has fewer).
std::size_t char_offset(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t k = 0; k < n && pos < text.size(); ++k) utf8_next(text, pos);
  return pos;
}

void append_blanks(CoefficientHost& host, std::size_t n) {
  if (n > 0) output_append(host, std::string(n, ' '));
}

// The carried text in a field of `width` characters; a longer carry keeps its rest.
void print_carry(CoefficientHost& host, std::size_t width) {
  std::string carry = std::move(host.carried_text);
  host.carried_text.clear();
  const std::size_t length = utf8_length(carry);
  if (length <= width) {
    output_append(host, carry);
    append_blanks(host, width - length);
    return;
  }
  const std::size_t cut = char_offset(carry, width);
  output_append(host, std::string_view(carry).substr(0, cut));
  host.carried_text = carry.substr(cut);
}

// A text longer than its field: the part that fits up to a blank, the rest carried.
void print_wrapped(CoefficientHost& host, std::string_view text, std::size_t width) {
  std::vector<std::size_t> starts;  // byte offset of every character, then the size
  for (std::size_t pos = 0; pos < text.size();) {
    starts.push_back(pos);
    utf8_next(text, pos);
  }
  starts.push_back(text.size());
  const auto is_blank_char = [&](std::size_t number) {  // 1-based character number
    return number >= 1 && number < starts.size() && text[starts[number - 1]] == ' ';
  };
  if (width == 0 || is_blank_char(width) || is_blank_char(width + 1)) {
    output_append(host, text.substr(0, starts[width]));
    host.carried_text = std::string(text.substr(starts[width]));
    return;
  }
  for (std::size_t k = width; k >= 1; --k) {
    if (is_blank_char(k)) {
      output_append(host, text.substr(0, starts[k]));
      append_blanks(host, width - k);
      host.carried_text = std::string(text.substr(starts[k]));
      return;
    }
  }
  append_blanks(host, width);
  host.carried_text = std::string(text);
}

void print_value(CoefficientHost& host, const PrintField& field) {
  const char32_t first = field.var.first;
  const char32_t second = field.var.second;
  const std::size_t width = field.width;
  if (first == '+' && second == '+') {
    if (host.carried_text.empty()) return;
    if (field.decimals > 1) append_blanks(host, field.decimals - 1);
    print_carry(host, width);
    output_newline(host);
    return;
  }
  if (first == ' ' && second == ' ') return print_carry(host, width);
  if (first == ' ' && second == '+') return output_append(host, host.variables.period_to_text);
  if (first == ' ' && second == '-') return output_append(host, host.variables.period_from_text);
  std::uint16_t cell = variable_cell(first, second);
  if (first == '$') {
    cell = kResultCell;
  } else if (second == ' ' && first != ' ') {
    cell = variable_cell(first, '?');
  }
  const VariableTable& variables = host.variables;  // read only: a shared column stays shared
  if (variables.flags[cell] == 0) {
    constexpr std::uint64_t kMax = std::numeric_limits<unsigned>::max();
    FieldText buf;
    output_append(host, fst_format_view(buf, variables.numbers[cell],
                                        static_cast<unsigned>(std::min(field.width, kMax)),
                                        static_cast<unsigned>(std::min(field.decimals, kMax)),
                                        true, host.environment.comma_flag));
    return;
  }
  // Printing changes no variable, so the cell's text is read where it is.
  const std::string& text = *variables.texts[cell];
  const std::size_t length = utf8_length(text);
  if (length <= width) {
    output_append(host, text);
    append_blanks(host, width - length);
    return;
  }
  print_wrapped(host, text, width);
}

void print_items(CoefficientHost& host, const std::vector<PrintItem>& items, bool newline) {
  for (const PrintItem& item : items) {
    if (const auto* text = std::get_if<PrintText>(&item)) {
      output_append(host, text->text);
    } else {
      print_value(host, std::get<PrintField>(item));
    }
  }
  if (newline) output_newline(host);
}

void close_redirect(CoefficientHost& host) {
  if (!host.redirect_file) return;
  if (host.bound_error) {
    host.redirect_file.reset();  // the line passed the bound: nothing of it is written
    return;
  }
  // Write errors of redirected output are ignored.
  (void)append_run_file(host, *host.redirect_file, host.redirect_file->bytes);
  host.redirect_file.reset();
}

}  // namespace

// The answer counts its line ends as the answer file holds them, CR LF.
constexpr std::size_t kLineEndBytes = 2;

void output_append(CoefficientHost& host, std::string_view text) {
  if (host.redirect_file) {
    Bytes& out = host.redirect_file->bytes;
    const std::size_t before = out.size();
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t lf = text.find('\n', start);
      string_to_cp866(text.substr(start, lf == std::string_view::npos ? lf : lf - start), out);
      if (lf == std::string_view::npos) break;
      out.push_back('\r');
      out.push_back('\n');
      start = lf + 1;
    }
    if (host.bounds.limits && !take_file_room(host, out.size() - before)) out.clear();
    return;
  }
  if (host.environment.coefficient_mode) return;
  if (host.bounds.limits && !take_answer_room(host, text.size())) return;
  host.pending_line += text;
}

namespace {

// Whether the pending line may join the encoded lines. An error line must stay a text for its
// request to stop on it, and a line with a line feed inside is one line to the answer's checks
// but would read back as two; from the first of them on the run keeps texts, the lines before
// it made texts again (they hold neither, so they read back as they were).
bool stays_encoded(CoefficientHost& host) {
  if (!host.environment.encoded_lines || !host.output_lines.empty()) return false;
  const std::string& line = host.pending_line;
  if (!line.starts_with("E-") && line.find('\n') == std::string::npos) return true;
  const BytesView encoded(host.output_encoded);
  for (std::size_t start = 0; start < encoded.size();) {
    const std::size_t lf = encoded.find(Byte{'\n'}, start);
    host.output_lines.push_back(cp866_to_string(encoded.substr(start, lf - 1 - start)));
    start = lf + 1;
  }
  host.output_encoded.clear();
  return false;
}

// A long report is megabytes of fresh memory: it grows in steps of four up to 64 MiB (by
// doubling beyond), in large pages where the system has them, since faulting it in page by
// page and copying it at every doubling would cost more than writing it.
void make_room(Bytes& out, std::size_t bytes) {
  if (out.capacity() - out.size() >= bytes) return;
  const std::size_t step = out.capacity() < (std::size_t{64} << 20) ? 4 : 2;
  out.reserve(std::max({out.size() + bytes, out.capacity() * step, std::size_t{256} << 10}));
  platform::prefer_large_pages(out.data(), out.capacity());
}

}  // namespace

void clear_output(CoefficientHost& host) {
  host.output_lines.clear();
  host.output_encoded.clear();
  host.pending_line.clear();
}

void output_newline(CoefficientHost& host) {
  if (host.redirect_file) {
    if (host.bounds.limits && !take_file_room(host, kLineEndBytes)) return;
    host.redirect_file->bytes.push_back('\r');
    host.redirect_file->bytes.push_back('\n');
    return;
  }
  if (host.environment.coefficient_mode) return;
  if (host.bounds.limits && !take_answer_room(host, kLineEndBytes)) return;
  if (stays_encoded(host)) {
    // A Cp866 character takes no more bytes than its UTF-8.
    make_room(host.output_encoded, host.pending_line.size() + kLineEndBytes);
    string_to_cp866(host.pending_line, host.output_encoded);
    host.output_encoded.append(as_bytes("\r\n"));
    host.pending_line.clear();
    return;
  }
  host.output_lines.push_back(std::move(host.pending_line));
  host.pending_line.clear();
  // The next line is most likely as long as this one.
  host.pending_line.reserve(host.output_lines.back().size());
}

std::expected<std::string, RunError> eval_to_string(CoefficientHost& host, std::string_view text) {
  auto value = eval_name_or_expression(host, text);
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->is_number()) return std::unexpected(positioned_error(host, kNotText));
  return value->text();
}

StepResult print_text_line(CoefficientHost& host, const instr::PrintLine& line) {
  if (line.output_var) {
    const ExprValue value = var_get_cell(host.variables, line.output_var->cell);
    const std::string name = value_as_key_text(value);
    auto target =
        open_run_file(host, name, line.append, fmt::format("Не могу откpыть файл {}", name));
    if (!target) return std::unexpected(std::move(target.error()));
    close_redirect(host);
    host.redirect_file = std::move(*target);
  }
  print_items(host, line.items, line.newline);
  close_redirect(host);
  return {};
}

StepResult exec_print_str(CoefficientHost& host, const instr::PrintStr& s) {
  auto text = eval_to_string(host, s.text);
  if (!text) return std::unexpected(std::move(text.error()));
  output_append(host, *text);
  return {};
}

StepResult exec_print_str_to_file(CoefficientHost& host, const instr::PrintStrToFile& s) {
  auto text = eval_to_string(host, s.text);
  if (!text) return std::unexpected(std::move(text.error()));
  auto name = eval_to_string(host, s.file);
  if (!name) return std::unexpected(std::move(name.error()));
  const std::string cannot = s.append ? fmt::format("Не могу откpыть файл {}", *name)
                                      : fmt::format("Не могу создать файл {}", *name);
  auto target = open_run_file(host, *name, s.append, cannot);
  if (!target) return std::unexpected(std::move(target.error()));
  const Bytes bytes = to_cp866_bytes(*text);
  if (!take_file_room(host, bytes.size())) return {};  // the run stops with the bound's error
  if (!append_run_file(host, *target, bytes)) {
    return std::unexpected(positioned_error(host, fmt::format("Ошибка записи в файл {}", *name)));
  }
  return {};
}

StepResult exec_error(CoefficientHost& host, const instr::Error& e) {
  clear_output(host);
  const bool coefficient_mode = host.environment.coefficient_mode;
  const bool encoded_lines = host.environment.encoded_lines;
  host.environment.coefficient_mode = false;
  // A coefficient run's message is read back below as a text.
  if (coefficient_mode) host.environment.encoded_lines = false;
  if (e.message) print_items(host, *e.message, true);
  host.environment.coefficient_mode = coefficient_mode;
  host.environment.encoded_lines = encoded_lines;
  if (coefficient_mode) {
    const std::string& text =
        host.output_lines.empty() ? host.pending_line : host.output_lines.front();
    return std::unexpected(joined_error(host, text));
  }
  host.stopped = true;
  return {};
}

}  // namespace qor
