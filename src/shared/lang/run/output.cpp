// The output of a run: print lines with their value fields (widths, decimals, wrapped texts and
// their carry), PRINTSTR, ERROR, and the redirection of one print line into a file. Output goes
// to the host's lines, or nowhere in a coefficient-file run, or into the redirect file of the
// line being printed (its write errors are ignored). Fails only on opening a file, on a number
// where a text is needed, and with the error of a coefficient file's ERROR.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "platform/fs.hpp"
#include "platform/memory.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/run/run_context.hpp"
#include "shared/lang/run/run_internal.hpp"
#include "shared/text/fst_format.hpp"

namespace qor {
namespace {

// Byte offset after the first `n` characters (the text's size when it has fewer).
std::size_t char_offset(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t k = 0; k < n && pos < text.size(); ++k) utf8_next(text, pos);
  return pos;
}

// Blanks to copy a field's padding from.
constexpr auto kBlankChars = [] {
  std::array<char, 64> blanks{};
  blanks.fill(' ');
  return blanks;
}();
constexpr std::string_view kBlanks(kBlankChars.data(), kBlankChars.size());

// Copies `n` bytes; most pieces of a line are short, and two moves that may overlap copy them
// without a call.
void copy_piece(char* to, const char* from, std::size_t n) {
  const auto move = [&]<class Word>(Word) {
    Word head;
    Word tail;
    std::memcpy(&head, from, sizeof(Word));
    std::memcpy(&tail, from + n - sizeof(Word), sizeof(Word));
    std::memcpy(to, &head, sizeof(Word));
    std::memcpy(to + n - sizeof(Word), &tail, sizeof(Word));
  };
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    move(std::uint64_t{});
  } else if (n >= 4) {
    move(std::uint32_t{});
  } else if (n >= 2) {
    move(std::uint16_t{});
  } else if (n == 1) {
    *to = *from;
  }
}

void end_answer_line(CoefficientHost& host, std::string_view gathered);

// The pieces of one print line on their way out. A line for the answer is gathered here, so that
// a short line reaches the answer in one step, and, in a bounded run, takes the room of its pieces
// at once where it ends: the room only shrinks, so their sum passes the bound exactly when one of
// them would, and the output is dropped the same either way (nothing reads the line before it
// ends). Redirected lines count their bytes as the file gets them, and a coefficient run prints
// nothing but still carries its texts: those go piece by piece through output_append, as does
// everything after the bound is passed.
class LineWriter {
 public:
  explicit LineWriter(CoefficientHost& host)
      : host_(host), gathers_(!host.redirect_file && !host.coefficient && !host.bound_error) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  ~LineWriter() { flush(); }

  void text(std::string_view piece) {
    if (!gathers_) return output_append(host_, piece);
    untaken_ += piece.size();
    if (piece.size() > buffer_.size() - used_) return spill(piece);
    copy_piece(buffer_.data() + used_, piece.data(), piece.size());
    used_ += piece.size();
  }

  void blanks(std::size_t n) {
    if (n == 0) return;
    if (!gathers_) {
      for (; n > kBlanks.size(); n -= kBlanks.size()) output_append(host_, kBlanks);
      return output_append(host_, kBlanks.substr(0, n));
    }
    untaken_ += n;
    if (n > buffer_.size() - used_) {
      flush();
      host_.pending_line.append(n, ' ');
      return;
    }
    std::memset(buffer_.data() + used_, ' ', n);
    used_ += n;
  }

  void newline() {
    take_room();
    if (!gathers_) return output_newline(host_);
    // What the line gathered follows what is pending; alone, it ends the line as it is.
    if (!host_.pending_line.empty()) flush();
    end_answer_line(host_, std::string_view(buffer_.data(), used_));
    used_ = 0;
    if (host_.bound_error) gathers_ = false;
  }

  // The line printed so far joins the pending line, its bytes counted against the answer's bound.
  void finish() {
    take_room();
    flush();
  }

 private:
  void take_room() {
    if (untaken_ > 0 && host_.bounds.limits) (void)take_answer_room(host_, untaken_);
    untaken_ = 0;
    if (gathers_ && host_.bound_error) {
      gathers_ = false;
      used_ = 0;  // dropped with the pending line
    }
  }

  void flush() {
    if (used_ == 0) return;
    host_.pending_line.append(buffer_.data(), used_);
    used_ = 0;
  }

  // A piece larger than the room left.
  [[gnu::noinline]] void spill(std::string_view piece) {
    flush();
    if (piece.size() > buffer_.size()) {
      host_.pending_line.append(piece);
      return;
    }
    copy_piece(buffer_.data(), piece.data(), piece.size());
    used_ = piece.size();
  }

  CoefficientHost& host_;
  bool gathers_;
  std::size_t untaken_ = 0;  // bytes printed that have not yet taken their room
  std::size_t used_ = 0;
  std::array<char, 256> buffer_;
};

// The carried text in a field of `width` characters; a longer carry keeps its rest.
void print_carry(CoefficientHost& host, LineWriter& out, std::size_t width) {
  std::string carry = std::move(host.carried_text);
  host.carried_text.clear();
  const std::size_t length = utf8_length(carry);
  if (length <= width) {
    out.text(carry);
    out.blanks(width - length);
    return;
  }
  const std::size_t cut = char_offset(carry, width);
  out.text(std::string_view(carry).substr(0, cut));
  host.carried_text = carry.substr(cut);
}

// A text longer than its field: the part that fits up to a blank, the rest carried.
void print_wrapped(CoefficientHost& host, LineWriter& out, std::string_view text,
                   std::size_t width) {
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
    out.text(text.substr(0, starts[width]));
    host.carried_text = std::string(text.substr(starts[width]));
    return;
  }
  for (std::size_t k = width; k >= 1; --k) {
    if (is_blank_char(k)) {
      out.text(text.substr(0, starts[k]));
      out.blanks(width - k);
      host.carried_text = std::string(text.substr(starts[k]));
      return;
    }
  }
  out.blanks(width);
  host.carried_text = std::string(text);
}

void print_value(CoefficientHost& host, LineWriter& out, const PrintField& field) {
  const char32_t first = field.var.first;
  const char32_t second = field.var.second;
  const std::size_t width = field.width;
  if (first == '+' && second == '+') {
    if (host.carried_text.empty()) return;
    if (field.decimals > 1) out.blanks(field.decimals - 1);
    print_carry(host, out, width);
    out.newline();
    return;
  }
  if (first == ' ' && second == ' ') return print_carry(host, out, width);
  if (first == ' ' && second == '+') return out.text(host.variables.period_to_text);
  if (first == ' ' && second == '-') return out.text(host.variables.period_from_text);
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
    out.text(fst_format_view(buf, variables.numbers[cell],
                             static_cast<unsigned>(std::min(field.width, kMax)),
                             static_cast<unsigned>(std::min(field.decimals, kMax)), true,
                             host.environment.request.comma_flag));
    return;
  }
  // Printing changes no variable, so the cell's text is read where it is.
  const std::string_view text = *variables.texts[cell];
  const std::size_t length = utf8_length(text);
  if (length <= width) {
    out.text(text);
    out.blanks(width - length);
    return;
  }
  print_wrapped(host, out, text, width);
}

void print_items(CoefficientHost& host, const std::vector<PrintItem>& items, bool newline) {
  LineWriter out(host);
  for (const PrintItem& item : items) {
    if (const auto* text = std::get_if<PrintText>(&item)) {
      out.text(text->text);
    } else {
      print_value(host, out, *std::get_if<PrintField>(&item));
    }
  }
  if (newline) {
    out.newline();
  } else {
    out.finish();
  }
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
  if (host.coefficient) return;
  if (host.bounds.limits && !take_answer_room(host, text.size())) return;
  host.pending_line += text;
}

namespace {

// The encoded lines made texts again, from a line on that cannot join them: an error line must
// stay a text for its request to stop on it, and a line with a line feed inside is one line to the
// answer's checks but would read back as two. The lines before it hold neither, so they read
// back as they were.
void keep_texts(CoefficientHost& host) {
  append_crlf_lines(host.output_encoded, host.output_lines);
  host.output_encoded.clear();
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

// The encoded lines gathered so far handed to the environment's answer sink; a sink that takes no
// more stops the run.
void hand_lines(CoefficientHost& host) {
  const AnswerSink& sink = host.environment.hooks.answer_sink;
  host.handed_lines = true;
  host.sink_room = sink.hand(host.output_encoded);
  host.output_encoded.clear();
  if (host.sink_room == 0) host.stopped = true;
}

// Ends a line of the answer: the pending line, or what a print line gathered when nothing is
// pending (one of them is empty).
void end_answer_line(CoefficientHost& host, std::string_view gathered) {
  if (host.bounds.limits && !take_answer_room(host, kLineEndBytes)) return;
  std::string& pending = host.pending_line;
  const std::string_view line = pending.empty() ? gathered : std::string_view(pending);
  const bool encoding = host.encoded_lines && host.output_lines.empty();
  if (encoding && !line.starts_with("E-")) {
    Bytes& out = host.output_encoded;
    // A Cp866 character takes no more bytes than its UTF-8.
    make_room(out, line.size() + kLineEndBytes);
    // Nearly every line of a report is plain ASCII, copied as it is in one pass.
    bool encoded = append_plain_ascii(line, out);
    if (!encoded && line.find('\n') == std::string_view::npos) {
      string_to_cp866(line, out);
      encoded = true;
    }
    if (encoded) {
      out.append(as_bytes("\r\n"));
      pending.clear();
      if (out.size() >= host.sink_room) hand_lines(host);
      return;
    }
  }
  if (encoding) keep_texts(host);
  if (pending.empty()) {
    host.output_lines.emplace_back(gathered);
    return;
  }
  host.output_lines.push_back(std::move(pending));
  pending.clear();
  // The next line is most likely as long as this one.
  pending.reserve(host.output_lines.back().size());
}

}  // namespace

void clear_output(CoefficientHost& host) {
  host.output_lines.clear();
  host.output_encoded.clear();
  host.pending_line.clear();
  if (host.handed_lines) {
    host.handed_lines = false;
    host.sink_room = host.environment.hooks.answer_sink.take_back();
  }
}

void output_newline(CoefficientHost& host) {
  if (host.redirect_file) {
    if (host.bounds.limits && !take_file_room(host, kLineEndBytes)) return;
    host.redirect_file->bytes.push_back('\r');
    host.redirect_file->bytes.push_back('\n');
    return;
  }
  if (host.coefficient) return;
  end_answer_line(host, {});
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
  const bool coefficient_mode = host.coefficient;
  const bool encoded_lines = host.encoded_lines;
  host.coefficient = false;
  // A coefficient run's message is read back below as a text.
  if (coefficient_mode) host.encoded_lines = false;
  if (e.message) print_items(host, *e.message, true);
  host.coefficient = coefficient_mode;
  host.encoded_lines = encoded_lines;
  if (coefficient_mode) {
    const std::string& text =
        host.output_lines.empty() ? host.pending_line : host.output_lines.front();
    return std::unexpected(joined_error(host, text));
  }
  host.stopped = true;
  return {};
}

}  // namespace qor
