// The output of a run: print lines with their value fields (widths, decimals, wrapped texts and
// their carry), PRINTSTR, ERROR, and the redirection of one print line into a file. Output goes
// to the host's lines, or nowhere in a coefficient-file run, or into the redirect file of the
// line being printed (its write errors are ignored). Fails only on opening a file, on a number
// where a text is needed, and with the error of a coefficient file's ERROR.
#include <fmt/format.h>

#include <limits>

#include "platform/fs.hpp"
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

void output_newline(CoefficientHost& host) {
  if (host.redirect_file) {
    if (host.bounds.limits && !take_file_room(host, kLineEndBytes)) return;
    host.redirect_file->bytes.push_back('\r');
    host.redirect_file->bytes.push_back('\n');
    return;
  }
  if (host.environment.coefficient_mode) return;
  if (host.bounds.limits && !take_answer_room(host, kLineEndBytes)) return;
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
  host.output_lines.clear();
  host.pending_line.clear();
  const bool coefficient_mode = host.environment.coefficient_mode;
  host.environment.coefficient_mode = false;
  if (e.message) print_items(host, *e.message, true);
  host.environment.coefficient_mode = coefficient_mode;
  if (coefficient_mode) {
    const std::string& text =
        host.output_lines.empty() ? host.pending_line : host.output_lines.front();
    return std::unexpected(joined_error(host, text));
  }
  host.stopped = true;
  return {};
}

}  // namespace qor
