// The data, output and file statements: FACT and the fact queries, REWIND, ARRAY, SORT BUFFER,
// SORT ARRAY, ERROR, PRINTSTR, RENAMEFILE, DELETEFILE, LOADDIR, LOADTXT, LOADBIN, the question
// "?", and the fallbacks: assignment, bracket statement and print line.
#include <algorithm>
#include <array>

#include "shared/chars.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/program/compiler_state.hpp"
#include "shared/lang/program/messages.hpp"
#include "shared/lang/program/text_ops.hpp"
#include "shared/text_util.hpp"

namespace qor::coefficient {
namespace {

using chars::ascii_upper;
using chars::is_ascii_digit;
using chars::is_ascii_letter;

// The prefix test alone would also accept a longer word that merely begins with a keyword, such as
// "totals" for "total"; the word-end test at the keyword's length rules that out.
bool keyword_at_word_end(std::string_view lower, std::string_view keyword) {
  return lower.starts_with(keyword) && at_word_end(lower, keyword.size());
}

// The rest of the statement after its keyword, trimmed.
std::string operand(std::string_view statement, std::size_t keyword_size) {
  return std::string(trim_white_space(statement.substr(keyword_size)));
}

// Decodes one whole UTF-8 character, so a multi-byte letter is not cut in half; blank text gives
// nullopt and leaves the default to the caller.
std::optional<char32_t> first_char(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  std::size_t pos = 0;
  return utf8_next(trimmed, pos);
}

// n commas give n + 1 pieces, untrimmed and possibly empty. Empty text gives one empty piece, so
// callers may read pieces[0] without a size check. The pieces are views into the text and must not
// outlive it.
std::vector<std::string_view> split_at_commas(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    pieces.push_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) return pieces;
    start = comma + 1;
  }
}

// "10, 20" gives {"10", "20"} and "10" alone gives {"10", "0"}. The split is at the first comma,
// so any further comma stays in the second half.
std::pair<std::string, std::string> parse_range_pair(std::string_view text) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return {std::string(trim_white_space(text)), "0"};
  return {std::string(trim_white_space(text.substr(0, comma))),
          std::string(trim_white_space(text.substr(comma + 1)))};
}

// The caller has matched "rewind facts", whose 12 bytes are cut off here. With nothing left after
// that the range stays unset; "rewind facts range 10, 20" stores the pair {"10", "20"}.
void compile_rewind_facts(CompilerState& state, std::string_view statement, std::uint64_t line) {
  std::string_view r = trim_white_space(statement.substr(12));
  if (r.size() > 4 && r.starts_with("range")) r.remove_prefix(5);
  r = trim_leading_white_space(r);
  instr::RewindFacts rewind;
  if (!r.empty()) rewind.range = parse_range_pair(r);
  emit_instruction(state, line, std::move(rewind));
}

// Emits one instruction per comma piece, so "array a, b, %" makes ArrayDecl A, ArrayDecl B and
// ArrayAll. The first character of a piece decides; the rest of it is ignored.
void compile_array(CompilerState& state, std::string_view statement, std::uint64_t line) {
  for (std::string_view item : split_at_commas(statement.substr(5))) {
    const std::string_view t = trim_leading_white_space(item);
    if (t.starts_with('%')) {
      emit_instruction(state, line, instr::ArrayAll{});
      continue;
    }
    // An empty piece, as in "array a,,b" or a bare "array", still declares an array, under the
    // name '?'.
    char32_t name = '?';
    if (!t.empty()) {
      std::size_t pos = 0;
      name = ascii_upper(utf8_next(t, pos));
    }
    emit_instruction(state, line, instr::ArrayDecl{name});
  }
}

// "sort array a, b" stores A and B. A missing first name becomes '?', a missing or blank second
// one keeps the default of the instruction, and pieces after the second are ignored.
void compile_sort_array(CompilerState& state, std::string_view statement, std::uint64_t line) {
  const std::vector<std::string_view> pieces = split_at_commas(statement.substr(10));
  instr::SortArray sort;
  sort.first = ascii_upper(first_char(pieces[0]).value_or('?'));
  if (pieces.size() > 1) {
    if (auto second = first_char(pieces[1])) sort.second = ascii_upper(*second);
  }
  emit_instruction(state, line, sort);
}

CompileStatus compile_printstr(CompilerState& state, std::string_view statement,
                               std::uint64_t line) {
  // This string owns the bytes that the views below point into, so it has to live until the
  // instruction has copied them.
  const std::string r = operand(statement, 8);
  const std::string_view expression = leading_expression(r);
  const std::string_view rest =
      trim_leading_white_space(std::string_view(r).substr(expression.size()));
  std::size_t index = 0;
  // Without a "t" after the expression there is no TO part, and the whole operand is stored,
  // including whatever follows the leading expression.
  if (!rest.starts_with('t') && !rest.starts_with('T')) {
    index = emit_instruction(state, line, instr::PrintStr{r});
  } else {
    // Measures the whole word, so "total" is refused as a misspelt TO instead of being read as
    // "to" followed by "tal".
    std::size_t letters = 0;
    while (letters < rest.size() && is_ascii_letter(static_cast<unsigned char>(rest[letters]))) {
      ++letters;
    }
    if (ascii_lower(rest.substr(0, letters)) != "to") return fail(line, 1, kPrintstrTo);
    std::string_view after = trim_leading_white_space(rest.substr(2));
    // Appending is the default: "to file x" and "to >> file x" both append, while "to > file x"
    // clears the flag. ">>" has to be tested first, since it also begins with ">".
    bool append = true;
    if (after.starts_with(">>")) {
      after.remove_prefix(2);
    } else if (after.starts_with('>')) {
      append = false;
      after.remove_prefix(1);
    }
    after = trim_leading_white_space(after);
    if (!starts_with_ignore_case(after, "file")) return fail(line, 1, kFileExpected);
    index = emit_instruction(
        state, line,
        instr::PrintStrToFile{std::string(trim_white_space(expression)),
                              std::string(trim_white_space(after.substr(4))), append});
  }
  // Replaces the position 1 set by emit_instruction with 8, the length of the keyword, for both
  // forms of the statement.
  state.instructions[index].position = 8;
  return {};
}

// For "renamefile a.txt to b.txt" the operand is "a.txt to b.txt" and TO is found at byte 6; the
// text before it and the text from byte 8 on, both trimmed, become the two names.
CompileStatus compile_renamefile(CompilerState& state, std::string_view statement,
                                 std::uint64_t line) {
  const std::string r = operand(statement, 10);
  const std::optional<std::size_t> to = find_keyword(r, "to");
  if (!to) return fail(line, 1, kRenameTo);
  emit_instruction(
      state, line,
      instr::RenameFile{std::string(trim_white_space(std::string_view(r).substr(0, *to))),
                        std::string(trim_white_space(std::string_view(r).substr(*to + 2)))});
  return {};
}

CompileStatus compile_question(CompilerState& state, std::string_view statement,
                               std::uint64_t line) {
  const std::string_view r = trim_leading_white_space(statement.substr(1));
  // Advances by whole UTF-8 characters up to the first white space. "? ab Amount" gives the name
  // "ab" and the text "Amount"; since leading blanks are already gone, the name is empty only when
  // nothing follows the "?".
  std::size_t name_end = 0;
  while (name_end < r.size() && !is_whitespace_at(r, name_end)) {
    utf8_next(r, name_end);
  }
  const std::string_view name = r.substr(0, name_end);
  if (name.empty()) return fail(line, 1, kVariableNameExpected);
  const VariableCode code = variable_code(name);
  emit_instruction(state, line,
                   instr::Question{std::string(trim_leading_white_space(r.substr(name_end))),
                                   make_result_aware_code(code.first, code.second)});
  return {};
}

// The index of a word in this table is stored in FactQuery as its operation number, so reordering
// the entries changes what the compiled instruction means.
constexpr std::array<std::string_view, 6> kFactQueries = {"search", "total",  "news",
                                                          "erase",  "nerase", "select"};

bool is_name_char(char32_t c) { return is_ascii_letter(c) || is_ascii_digit(c); }

// Field codes pass through make_result_aware_code, as the targets of "?" and "$" do, so the result
// variable is coded alike in all of them.
PrintField field_of(char32_t first, char32_t second, std::uint64_t width, std::uint64_t decimals) {
  return PrintField{make_result_aware_code(first, second), width, decimals};
}

}  // namespace

// Returns nullopt when no keyword fits, so that the caller can try something else, and a status,
// possibly an error, once one does. Keywords are matched in `lower` but operands are cut from
// `statement` to keep their case; this works because lower-casing ASCII leaves every byte offset
// unchanged.
std::optional<CompileStatus> compile_data_statement(CompilerState& state,
                                                    std::string_view statement,
                                                    std::string_view lower, std::string_view raw,
                                                    std::uint64_t line) {
  if (keyword_at_word_end(lower, "fact")) {
    emit_instruction(state, line, instr::Fact{operand(statement, 4)});
    return CompileStatus{};
  }
  for (std::uint32_t op = 0; op < kFactQueries.size(); ++op) {
    if (keyword_at_word_end(lower, kFactQueries[op])) {
      emit_instruction(state, line,
                       instr::FactQuery{operand(statement, kFactQueries[op].size()), op});
      return CompileStatus{};
    }
  }
  // The match is exact: "rewind buffer x" is not taken here and ends in the nullopt below.
  if (lower == "rewind buffer") {
    emit_instruction(state, line, instr::RewindBuffer{});
    return CompileStatus{};
  }
  if (lower == "rewind facts" || lower.starts_with("rewind facts ")) {
    compile_rewind_facts(state, statement, line);
    return CompileStatus{};
  }
  if (keyword_at_word_end(lower, "array")) {
    compile_array(state, statement, line);
    return CompileStatus{};
  }
  if (keyword_at_word_end(lower, "sort buffer")) {
    // leading_expression returns a view into the temporary string from operand; the copy into a
    // std::string must happen within this same full expression, before the temporary dies. Text
    // after the leading expression is dropped.
    emit_instruction(state, line,
                     instr::SortBuffer{std::string(
                         trim_white_space(leading_expression(operand(statement, 11))))});
    return CompileStatus{};
  }
  if (keyword_at_word_end(lower, "error")) {
    // Cut from `raw` because trailing blanks belong to the message, and parse_error_message treats
    // an empty text and a blank one differently.
    emit_instruction(state, line, instr::Error{parse_error_message(raw.substr(5))});
    return CompileStatus{};
  }
  if (keyword_at_word_end(lower, "sort array")) {
    compile_sort_array(state, statement, line);
    return CompileStatus{};
  }
  if (keyword_at_word_end(lower, "renamefile")) return compile_renamefile(state, statement, line);
  constexpr std::array<std::string_view, 4> kFileStatements = {"deletefile", "loaddir", "loadtxt",
                                                               "loadbin"};
  // The index ties each keyword to its case in the switch, so table and cases must keep the same
  // order; a keyword added without its own case would fall to LoadBin.
  for (std::size_t k = 0; k < kFileStatements.size(); ++k) {
    if (!keyword_at_word_end(lower, kFileStatements[k])) continue;
    std::string text = operand(statement, kFileStatements[k].size());
    InstructionKind kind;
    switch (k) {
      case 0:
        kind = instr::DeleteFile{std::move(text)};
        break;
      case 1:
        kind = instr::LoadDir{std::move(text)};
        break;
      case 2:
        kind = instr::LoadTxt{std::move(text)};
        break;
      default:
        kind = instr::LoadBin{std::move(text)};
        break;
    }
    const std::size_t index = emit_instruction(state, line, std::move(kind));
    // The position is the byte length of the statement, so "deletefile a.txt" gets 16 in place of
    // the 1 set by emit_instruction.
    state.instructions[index].position = statement.size();
    return CompileStatus{};
  }
  if (keyword_at_word_end(lower, "printstr")) return compile_printstr(state, statement, line);
  if (statement.starts_with('?')) return compile_question(state, statement, line);
  return std::nullopt;
}

// Nullopt means "not an assignment", not an error: compile_fallback then goes on to its other
// forms, so a line rejected here may end up as printed text.
std::optional<ParsedAssignment> parse_assignment(std::string_view text) {
  const std::string_view t = trim_leading_blanks(text);
  if (t.empty()) return std::nullopt;
  const char head = t.front();
  if (!is_ascii_letter(static_cast<unsigned char>(head)) && head != '$') return std::nullopt;
  // An "=" must be among the first two non-blank characters after the head. "ab = 1" passes with
  // "b" and "=", while "abc = 1" sees "b" and "c" and is no assignment.
  bool has_equals = false;
  int seen = 0;
  for (std::size_t i = 1; i < t.size() && seen < 2; ++i) {
    if (t[i] == ' ') continue;
    ++seen;
    if (t[i] == '=') has_equals = true;
  }
  if (!has_equals) return std::nullopt;
  const std::optional<std::size_t> equals = find_top_level_char(t, '=');
  if (!equals) return std::nullopt;
  const std::string_view name = trim_white_space(t.substr(0, *equals));
  if (name.empty()) return std::nullopt;
  if (name != "$") {
    // Rejects a left side that is more than a name: "a+=1" passes the test above, but its name
    // part "a+" contains a "+".
    for (char c : name) {
      const auto u = static_cast<unsigned char>(c);
      if (!is_ascii_letter(u) && !is_ascii_digit(u) && c != '_') return std::nullopt;
    }
  }
  ParsedAssignment parsed;
  if (name == "$") {
    parsed.var = make_result_aware_code(kResultVariableCode, '?');
  } else {
    parsed.var = variable_code(name);
  }
  parsed.expr = std::string(trim_white_space(t.substr(*equals + 1)));
  return parsed;
}

// Cuts the line into runs of carets, single braces and plain text. "Sum ^^AB^ EUR" becomes the
// text "Sum ", a field for AB with width 5 and 1 decimal, and the text " EUR".
std::vector<PrintItem> build_print_items(std::u32string_view chars) {
  std::vector<PrintItem> items;
  std::size_t i = 0;
  while (i < chars.size()) {
    const char32_t c = chars[i];
    if (c == '^') {
      const std::size_t start = i;
      while (i < chars.size() && chars[i] == '^') ++i;
      if (i < chars.size() && (is_ascii_letter(chars[i]) || chars[i] == '$')) {
        const char32_t first = ascii_upper(chars[i++]);
        char32_t second = ' ';
        // At most two characters make the name: in "^abc" the field is AB and "c" starts the next
        // text. A one-letter name gets a blank as its second character.
        if (i < chars.size() && is_name_char(chars[i])) second = ascii_upper(chars[i++]);
        const std::size_t carets_start = i;
        while (i < chars.size() && chars[i] == '^') ++i;
        // The width counts everything from the first caret on, name included; the decimals are the
        // carets behind the name.
        items.push_back(field_of(first, second, i - start, i - carets_start));
      } else {
        items.push_back(field_of(' ', ' ', i - start, 0));
      }
      continue;
    }
    if (c == '{' || c == '}') {
      // Braces become fields of width 0 whose code is a blank plus '-' or '+'; parse_error_message
      // recognises them by exactly this code.
      items.push_back(field_of(' ', c == '{' ? '-' : '+', 0, 0));
      ++i;
      continue;
    }
    // The character here is none of the three special ones, so the run takes at least one
    // character and the outer loop always advances.
    const std::size_t start = i;
    while (i < chars.size() && chars[i] != '^' && chars[i] != '{' && chars[i] != '}') ++i;
    items.push_back(PrintText{chars::to_utf8(chars.substr(start, i - start))});
  }
  return items;
}

// Distinguishes an empty message (no items), one of blanks (kept as text), one of carets with or
// without blanks (nullopt) and any other, which is built like a print line with a blank added
// after each brace.
std::optional<std::vector<PrintItem>> parse_error_message(std::string_view text) {
  if (text.empty()) return std::vector<PrintItem>{};
  const std::u32string chars = chars::to_chars(text);
  // Must come before the caret test, which a text of blanks alone would pass as well.
  if (chars.find_first_not_of(U' ') == std::u32string::npos) return build_print_items(chars);
  if (chars.find_first_not_of(U" ^") == std::u32string::npos) return std::nullopt;
  std::vector<PrintItem> items;
  for (PrintItem& item : build_print_items(chars)) {
    const auto* field = std::get_if<PrintField>(&item);
    // Worked out before the item is moved away, because `field` points into it.
    const bool brace = field != nullptr && field->var.first == ' ' &&
                       (field->var.second == '-' || field->var.second == '+');
    items.push_back(std::move(item));
    if (brace) items.push_back(PrintText{" "});
  }
  return items;
}

instr::PrintLine parse_print_line(std::string_view text) {
  instr::PrintLine print;
  std::string_view body = text;
  // Searches from the end, so an earlier ">" stays part of the text. Unless "file" and a name of
  // one or two ASCII letters or digits follow, the ">" is printed like any other character.
  if (const std::size_t gt = text.rfind('>'); gt != std::string_view::npos) {
    const std::string_view after = trim_leading_white_space(text.substr(gt + 1));
    if (starts_with_ignore_case(after, "file")) {
      const std::u32string name = chars::to_chars(trim_white_space(after.substr(4)));
      const bool valid =
          !name.empty() && name.size() <= 2 && std::all_of(name.begin(), name.end(), is_name_char);
      if (valid) {
        print.output_var = variable_code(chars::to_utf8(name));
        print.append = gt > 0 && text[gt - 1] == '>';
        // For ">>" the last ">" is the second one, so the cut moves one byte back to drop both.
        body = text.substr(0, print.append ? gt - 1 : gt);
      }
    }
  }
  // Tested after the file part is cut off, so the backslash in "abc\>file x" still suppresses the
  // newline. One backslash is removed; another before it is printed.
  if (body.ends_with('\\')) {
    body.remove_suffix(1);
    print.newline = false;
  }
  const std::u32string chars = chars::to_chars(body);
  const std::size_t caret = chars.find(U'^');
  // A line of blanks and carets alone becomes a single field with the code '+', '+', holding the
  // length of the first caret run and its one-based column: two blanks and "^^^" give 3 and 3.
  // Later caret runs are ignored.
  if (caret != std::u32string::npos && chars.find_first_not_of(U" ^") == std::u32string::npos) {
    std::size_t end = chars.find(U' ', caret);
    if (end == std::u32string::npos) end = chars.size();
    print.items.push_back(field_of('+', '+', end - caret, caret + 1));
    return print;
  }
  print.items = build_print_items(chars);
  return print;
}

// Every path succeeds, since text that fits no other form is a print line. That line is parsed
// from `original`, because its blanks are part of the output.
CompileStatus compile_fallback(CompilerState& state, std::string_view statement,
                               std::string_view original, std::uint64_t line, bool later) {
  if (auto assignment = parse_assignment(statement)) {
    emit_instruction(state, line, instr::Assign{std::move(assignment->expr), assignment->var});
    return {};
  }
  if (statement.starts_with('[')) {
    emit_instruction(state, line, instr::FunctionStatement{std::string(statement)});
    return {};
  }
  instr::PrintLine print = parse_print_line(original);
  // Plain text behind another statement, like "remark" in "x = 1; remark", compiles to nothing; it
  // prints only when it names an output file.
  if (later && !print.output_var) return {};
  emit_instruction(state, line, std::move(print));
  return {};
}

}  // namespace qor::coefficient
