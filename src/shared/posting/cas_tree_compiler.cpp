/*
 * Turns the text of posting lines into CompiledOperation values, with what later lines can reuse
 * kept in the shared CasTreeCompiler. compile_tree visits the leaves in order and hands each text
 * to a one-use OperationCompiler, which takes two account words and then treats the rest as an
 * amount expression or as the name of a program file. Program files are scanned for their use of
 * "$" before they are compiled, because that decides whether the line needs the operation's sum.
 * Programs and scan results are cached in the context, and the first error recorded there ends the
 * walk.
 */
#include "shared/posting/cas_tree_compiler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/path_text.hpp"
#include "shared/chars.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/builtins/simple_host.hpp"
#include "shared/lang/expr/messages.hpp"
#include "shared/lang/expr/variable_table.hpp"
#include "shared/lang/program/compiler.hpp"
#include "shared/text/char_scanner.hpp"
#include "shared/text/pas_ops.hpp"
#include "shared/text/rup_compare.hpp"

namespace qor {
namespace {

constexpr std::string_view kEmptyLine = R"m(Пустая стpока в описании пpоводки)m";
constexpr std::string_view kPragmaError = R"m( ошибка PRAGMA: {})m";
constexpr std::string_view kNoFile = R"m(Нет файла {})m";

bool is_either(std::string_view word, std::string_view a, std::string_view b) {
  return rup_compare(word, a) || rup_compare(word, b);
}

// Both words must match, but each may be in either language. They arrive cut to 10 characters,
// which the longest keyword of these tests, nine letters, still fits.
bool is_hot_key(const CompiledOperation& op) {
  return is_either(op.debit, R"m(гоpячая)m", "hot") && is_either(op.credit, R"m(клавиша)m", "key");
}
bool is_document(const CompiledOperation& op) {
  return is_either(op.debit, R"m(создать)m", "create") &&
         is_either(op.credit, R"m(документ)m", "document");
}
bool is_break_if(const CompiledOperation& op) {
  return is_either(op.debit, R"m(выход)m", "break") && is_either(op.credit, R"m(если)m", "if");
}
bool is_continue_if(const CompiledOperation& op) {
  return is_either(op.debit, "continue", R"m(следующий)m") &&
         is_either(op.credit, R"m(если)m", "if");
}

std::string ascii_upper_copy(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// The next blank-separated word from `pos` (blanks before it skipped); empty at the end.
std::string_view next_word(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && text[pos] == ' ') ++pos;
  const std::size_t start = pos;
  while (pos < text.size() && text[pos] != ' ') ++pos;
  return text.substr(start, pos - start);
}

// Nearest integer, ties to even; saturating, NaN as 0.
std::int64_t pragma_number(double x) {
  // Tested first: a NaN fails both range comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(x)) return 0;
  const double r = std::nearbyint(x);
  // As a double this constant is 2^63, the first value that no longer fits, hence ">=" and not
  // ">".
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

bool read_pragma(std::string_view after, CompiledOperation& op) {
  CharScanner scanner = char_scanner_new(after);
  if (!scanner.is_number) return false;
  op.pragma1 = pragma_number(scanner.number);
  if (scanner.at_end) return true;
  char_scanner_next(scanner);
  if (!scanner.is_number) return false;
  op.pragma2 = pragma_number(scanner.number);
  return scanner.at_end;
}

// Parentheses, letters and "$" are not in the set, so "2*3" is folded to a number while "(1+2)*3"
// becomes a program.
bool is_constant_char(char32_t c) {
  return chars::is_ascii_digit(c) ||
         std::u32string_view(U" %&*+-./<=>|").find(c) != std::u32string_view::npos;
}

// Every "$" of a statement (quotes already blanked) from `from` on that stands alone.
bool dollar_alone_from(std::string_view text, std::size_t from) {
  // In "$A+$" the first "$" belongs to a longer name and is passed over; the second ends the text
  // and counts.
  for (std::size_t i = text.find('$', from); i != std::string_view::npos;
       i = text.find('$', i + 1)) {
    if (i + 1 == text.size()) return true;
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (!chars::is_ascii_letter(next) && !chars::is_ascii_digit(next)) return true;
  }
  return false;
}

// Serves one call of run, since every return moves op_ out. The text is held as a view and must
// outlive the object.
class OperationCompiler {
 public:
  OperationCompiler(CasTreeCompiler& context, std::string_view text)
      : context_(context), text_(text) {}

  CompiledOperation run() {
    std::size_t pos = 0;
    const std::string_view word1 = next_word(text_, pos);
    if (word1.empty()) return fail(kEmptyLine);
    op_.debit = std::string(chars::utf8_prefix(word1, 10));
    const std::string_view word2 = next_word(text_, pos);
    if (word2.empty()) return fail(kEmptyLine);
    op_.credit = std::string(chars::utf8_prefix(word2, 10));
    while (pos < text_.size() && text_[pos] == ' ') ++pos;
    if (pos == text_.size()) {
      // Two account words and nothing else: the amount can only be the operation's sum.
      op_.uses_sum = true;
      return std::move(op_);
    }

    const std::string_view r = text_.substr(pos);
    const std::string upper = ascii_upper_copy(r);
    op_.multiline = upper.find("MULTILINE") != std::string::npos;
    if (const std::size_t at = upper.find("PRAGMA"); at != std::string::npos) {
      if (!read_pragma(r.substr(at + 6), op_)) {
        return fail(fmt::format(fmt::runtime(kPragmaError), text_));
      }
    }
    // Leaves before the amount is looked at, so the rest of a hot key line need not name an
    // existing file and uses_sum stays false.
    if (is_hot_key(op_)) {
      op_.hot_key = true;
      return std::move(op_);
    }

    SumUsage usage;
    // The rest is not empty here, so front() is valid. A digit, sign or opening bracket starts an
    // expression; whatever else comes first, "$" included, starts a program name.
    const char first = r.front();
    const bool expression = (first >= '0' && first <= '9') || first == '(' || first == '+' ||
                            first == '-' || first == '[';
    if (expression) {
      if (!compile_expression_line(r, usage)) return std::move(op_);
    } else if (!compile_program_line(r, usage)) {
      return std::move(op_);
    }
    op_.break_if = is_break_if(op_);
    op_.continue_if = is_continue_if(op_);
    // A program that only assigns "$", as "$=5" does, needs no sum. One that reads it does, and so
    // does one that neither reads nor assigns it.
    op_.uses_sum = !op_.create_document && (usage.reads_sum || !usage.assigns_sum);
    return std::move(op_);
  }

 private:
  // Records the first error of the compilation; the operation keeps what was compiled so far.
  CompiledOperation fail(std::string_view message) {
    record(message);
    return std::move(op_);
  }
  // Returns false so that a compile step can record and leave in one statement.
  bool record(std::string_view message) {
    if (!context_.error) context_.error = std::string(message);
    return false;
  }

  bool compile_expression_line(std::string_view r, SumUsage& usage) {
    const std::u32string blanked = chars::to_chars(blank_quoted_text(r));
    const bool constant = std::all_of(blanked.begin(), blanked.end(), is_constant_char);
    if (constant) {
      const VariableTable table = variable_table_new();
      auto value = eval_simple(r, table, "");
      if (!value) return record(value.error());
      // Quoted parts count as blanks in the test above but are evaluated as written, so a text
      // value is still possible here.
      if (value->is_text()) return record(expr::kNonNumberArgument);
      op_.constant_amount = value->number();
      // Marked as reading the sum so that run sets uses_sum for a constant line too.
      usage = SumUsage{true, true};
      return true;
    }
    // The prefix makes the expression a program that leaves its amount in "$": "100+A" is compiled
    // as "$=100+A".
    CompileResult program = compile_coefficient_text(fmt::format("$={}", r));
    if (!program) return record(program.error().display());
    op_.program = std::make_shared<const CompiledProgram>(std::move(*program));
    // Asked of the text without the prefix, whose own "$" would otherwise count as a read.
    usage = SumUsage{has_dollar_reference(r), true};
    return true;
  }

  bool compile_program_line(std::string_view r, SumUsage& usage) {
    op_.create_document = is_document(op_);
    std::size_t pos = 0;
    op_.program_name = std::string(chars::utf8_prefix(next_word(r, pos), 15));
    op_.parameter = std::string(chars::utf8_prefix(next_word(r, pos), 10));
    // The access mode is part of the key, so a file used both to create a document and as a plain
    // program is compiled once for each. create_document must therefore be set before this.
    const std::string key = (op_.create_document ? "RW " : "RO ") + op_.program_name;
    if (const auto it = context_.usage_by_key.find(key); it != context_.usage_by_key.end()) {
      usage = it->second;
      // at() cannot throw: both maps get their entry for a key together, after a successful
      // compilation.
      op_.program = context_.programs_by_key.at(key);
      return true;
    }

    const std::string file_name = rpt_file_name(op_.program_name);
    const platform::Path written = context_.data_dir / file_name;
    const std::optional<platform::Path> found = platform::find_entry(context_.data_dir, file_name);
    if (!found) return record(fmt::format(fmt::runtime(kNoFile), platform::path_text(written)));
    // Keyed by path, not by mode and name, so the "RO" and "RW" uses of one file share a single
    // scan.
    auto scanned = context_.usage_by_path.find(*found);
    if (scanned == context_.usage_by_path.end()) {
      scanned = context_.usage_by_path.emplace(*found, scan_program_file(*found)).first;
    }
    usage = scanned->second;

    auto compiled = context_.compile_program_file ? context_.compile_program_file(*found)
                                                  : compile_program_file_plain(*found);
    if (!compiled) return record(fmt::format("{}: {}", found->string(), compiled.error()));
    // Must come before the program is wrapped as const and shared with other lines.
    if (context_.library) link_after_stop(*compiled, *context_.library);
    auto program = std::make_shared<const CompiledProgram>(std::move(*compiled));
    context_.programs_by_key.emplace(key, program);
    context_.usage_by_key.emplace(key, usage);
    // Reached only when the key was not cached, so repeated lines add no second entry. Beyond the
    // limit the name is left out, but the line still compiles.
    if (!op_.create_document && context_.coefficient_files.size() < kMaxCoefficientFiles) {
      context_.coefficient_files.emplace_back(chars::utf8_prefix(op_.program_name, 8));
    }
    op_.program = std::move(program);
    return true;
  }

  CasTreeCompiler& context_;
  std::string_view text_;
  CompiledOperation op_;
};

}  // namespace

CompiledOperation compile_operation(CasTreeCompiler& context, std::string_view text) {
  return OperationCompiler(context, text).run();
}

void compile_tree(CasTreeCompiler& context, CasTree& tree, std::size_t node) {
  // Children are pushed in reverse so that they come off the stack in slot order.
  std::vector<std::size_t> pending{node};
  while (!pending.empty() && !context.error) {
    const std::size_t v = pending.back();
    pending.pop_back();
    const CasNode& current = tree.node(v);
    if (current.leaf) {
      auto compiled = std::make_shared<CompiledOperation>(compile_operation(context, current.name));
      // A failed leaf also gets its partial result; the loop condition then ends the walk, and the
      // leaves after it are not touched.
      cas_node_mut(tree, v).compiled = std::move(compiled);
      continue;
    }
    for (auto it = current.children.rbegin(); it != current.children.rend(); ++it) {
      pending.push_back(it->index);
    }
  }
}

std::string blank_quoted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool quoted = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = utf8_next(text, pos);
    if (c == '\'') {
      quoted = !quoted;
      out += ' ';
    } else if (quoted) {
      // One blank per character, not per byte, so byte offsets can shift after quoted non-ASCII
      // text. "$+'$'" becomes "$+" and three blanks.
      out += ' ';
    } else {
      out.append(text.substr(at, pos - at));
    }
  }
  return out;
}

bool has_dollar_reference(std::string_view text) {
  return dollar_alone_from(blank_quoted_text(text), 0);
}

SumUsage scan_program_file(const platform::Path& path) {
  const Result<Bytes> bytes = platform::read_file(path);
  // No error is raised here; compile_program_file_plain reads the file again and reports the
  // failure.
  if (!bytes) return {};
  SumUsage usage;
  for (const std::string& line : cp866_to_lines(*bytes)) {
    if (line.starts_with('*')) continue;
    // Blanked before the split, so a quoted ";" does not end a statement. Each line starts
    // unquoted, whatever the one before left open.
    const std::string blanked = blank_quoted_text(line);
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = std::min(blanked.find(';', start), blanked.size());
      const std::string_view statement = std::string_view(blanked).substr(start, end - start);
      const std::size_t i = statement.find_first_not_of(' ');
      if (i != std::string_view::npos) {
        const std::size_t j = statement.find_first_not_of(' ', i + 1);
        const std::size_t k =
            j == std::string_view::npos ? j : statement.find_first_not_of(' ', j + 1);
        // The "=" may be the second or the third non-blank character, which allows one other
        // character between it and "$".
        const bool assigns =
            statement[i] == '$' && ((j != std::string_view::npos && statement[j] == '=') ||
                                    (k != std::string_view::npos && statement[k] == '='));
        if (assigns) usage.assigns_sum = true;
        // The "$" being assigned is skipped: "$=5" only assigns, while "$=$+1" both assigns and
        // reads.
        if (dollar_alone_from(statement, assigns ? i + 1 : i)) usage.reads_sum = true;
      }
      if (end == blanked.size()) break;
      start = end + 1;
    }
  }
  return usage;
}

std::expected<CompiledProgram, std::string> compile_program_file_plain(const platform::Path& path) {
  // Encrypted sources are the forms runner's to refuse; its loader replaces this one when given.
  Result<Bytes> bytes = platform::read_file(path);
  if (!bytes) return std::unexpected(bytes.error().message);
  CompileResult program = compile_coefficient(cp866_to_lines(*bytes), kPlainMode, nullptr);
  if (!program) return std::unexpected(program.error().display());
  return std::move(*program);
}

}  // namespace qor
