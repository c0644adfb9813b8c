/*
 * Compiles the lines of a source into a program, stopping at the first error and returning its
 * place and message. Each line goes through compile_line, which deals with blank and star lines
 * itself and hands the others, whole or in pieces, to the statement compiler; the instructions
 * gather in one CompilerState. After the last line the operand texts are compiled, the features
 * collected, the labels resolved and the compact ops chosen, in that order. The element count in
 * the state runs on from the lines into the operands, so the bound covers both together.
 */
#include "shared/lang/program/compiler.hpp"

#include "shared/base/trees/account_tree.hpp"
#include "shared/chars.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/expr/parser.hpp"
#include "shared/lang/program/compiler_state.hpp"
#include "shared/lang/program/messages.hpp"
#include "shared/lang/program/text_ops.hpp"
#include "shared/text_util.hpp"

namespace qor {
namespace {

using namespace coefficient;

// A line-level pragma or comment; true when the line is done.
bool compile_star_line(CompilerState& state, std::string_view t, std::uint64_t line) {
  if (!t.starts_with('*')) return false;
  if (t.starts_with("*.") || t.starts_with("*,")) {
    const std::string lower = ascii_lower(t);
    const bool on = lower.find("on") != std::string::npos;
    if (lower.size() >= 5 && lower.starts_with("*.,df")) {
      emit_instruction(state, line, instr::DfPragma{});
    } else if (lower.starts_with("*.")) {
      emit_instruction(state, line, instr::CentsPragma{on});
    } else {
      emit_instruction(state, line, instr::CommaPragma{on});
    }
  } else if (t.size() >= 4 && (t.starts_with("*{{{") || t.starts_with("*}}}"))) {
    emit_instruction(state, line, instr::ProfileArea{t.starts_with("*{{{")});
  }
  // Any other star line is a comment: it is done too, but leaves no instruction.
  return true;
}

// Tells whether form mode must leave a text unsplit: an assignment with an "if" or a bracket after
// its expression, or a bracket statement with an "if" after its "]".
bool keeps_whole_line(std::string_view text) {
  const std::string_view t = trim_leading_blanks(text);
  if (auto assignment = parse_assignment(t)) {
    const std::string_view e = assignment->expr;
    std::optional<std::size_t> at = find_keyword(e, "if");
    if (!at) at = find_keyword_after(e, "if", ']');
    if (at) {
      const std::optional<std::size_t> semicolon = find_top_level_char(e, ';');
      // When a ";" comes before the "if", the text is kept whole only if a "[" follows the "if".
      // Without a ";", or with one after the "if", it is kept whole in any case.
      if (semicolon && *semicolon < *at) return e.find('[', *at) != std::string_view::npos;
      return true;
    }
    return e.substr(leading_expression(e).size()).starts_with('[');
  }
  return t.starts_with('[') && find_keyword_after(t, "if", ']').has_value();
}

// Form mode: an IF whose condition is followed by ";" keeps its line whole.
bool if_line_with_semicolon(std::string_view t) {
  const std::string lower = ascii_lower(t);
  if (!lower.starts_with("if")) return false;
  // The word must end after its two letters: "if", "if x" and "if(x" go on, "iffy" does not.
  if (!(lower.size() == 2 || lower[2] == ' ' || lower[2] == '(')) return false;
  const std::string_view r = trim_leading_blanks(t.substr(2));
  const std::string_view cond = leading_expression(r);
  return r.substr(cond.size()).starts_with(';');
}

// Compiles one source line; `line` counts from 1 and goes into the instructions and errors. Blank
// lines and star lines are settled first, so the code that splits a line sees only lines with
// something to compile.
CompileStatus compile_line(CompilerState& state, const std::string& text, std::uint64_t line) {
  const std::string_view whole = text;
  if (trim_blanks(whole).empty()) {
    instr::PrintLine print;
    // An empty line prints with no items, while a line of blanks keeps those blanks as its text.
    if (!whole.empty()) print.items.push_back(PrintText{text});
    emit_instruction(state, line, std::move(print));
    return {};
  }
  const std::string_view t = trim_leading_blanks(whole);
  if (compile_star_line(state, t, line)) return {};

  std::vector<std::string> pieces;
  // An error line is never split, in either mode, so its message reaches compile_statement in one
  // piece.
  const bool error_line = starts_with_ignore_case(t, "error") && at_word_end(t, 5);
  if (error_line || (state.form_mode() && (keeps_whole_line(whole) || if_line_with_semicolon(t)))) {
    pieces.push_back(text);
  } else {
    pieces = split_statements(whole);
    if (state.form_mode()) {
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (keeps_whole_line(pieces[i])) {
          // The list ends with the first piece that must stay whole; later pieces are not
          // compiled.
          pieces.resize(i + 1);
          break;
        }
      }
    }
  }

  // Remembered so that the test below can tell whether the first piece made exactly one
  // instruction.
  const std::size_t before = state.count();
  if (auto s = compile_statement(state, pieces[0], line, false); !s) return s;
  if (state.form_mode() && pieces.size() > 1 && state.count() == before + 1 &&
      std::holds_alternative<instr::PrintLine>(state.instructions.back().kind)) {
    // In form mode a first piece that came out as a single print line shows that the line is text
    // to print. Its instruction is taken back and the whole line compiled instead, so the later
    // pieces are not run as statements. The elements are given back before the pop, since their
    // number is read from that instruction; otherwise the text would count twice.
    state.elements -= instruction_elements(state.instructions.back().kind);
    state.instructions.pop_back();
    return compile_statement(state, whole, line, false);
  }
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (auto s = compile_statement_list(state, pieces[i], line); !s) return s;
  }
  return {};
}

// The feature flags a text sets (see ProgramFeature).
void scan_features(std::string_view text, FeatureFlags& flags) {
  // Works on whole characters rather than bytes, so that the tests on a word's neighbours also
  // hold next to letters outside ASCII.
  const std::u32string c = chars::to_chars(text);
  auto letter = [](char32_t ch) { return chars::is_ascii_letter(ch) || chars::is_alphabetic(ch); };
  auto word_char = [&](char32_t ch) {
    return letter(ch) || chars::is_ascii_digit(ch) || ch == '_';
  };
  auto set = [&flags](ProgramFeature f) { flags[static_cast<std::size_t>(f)] = 1; };
  std::size_t i = 0;
  while (i < c.size()) {
    if (c[i] == '\'' || c[i] == '"') {
      // Quoted text sets no feature: MF inside quotes is passed over. A quote that is never closed
      // ends the scan.
      const std::size_t close = c.find(c[i], i + 1);
      i = close == std::u32string::npos ? c.size() : close + 1;
      continue;
    }
    if (c[i] == '[') {
      // The name starts at the first letter or "$" after the bracket and runs over letters, digits
      // and "$", so "[f1" and "[ F1" both give F1.
      std::size_t j = i + 1;
      while (j < c.size() && !letter(c[j]) && c[j] != '$') ++j;
      std::string name;
      while (j < c.size() && (letter(c[j]) || c[j] == '$' || chars::is_ascii_digit(c[j]))) {
        utf8_append(chars::ascii_upper(c[j]), name);
        ++j;
      }
      if (name == "GED") set(ProgramFeature::kGed);
      if (name == "SED") set(ProgramFeature::kSed);
      if (name == "CT") set(ProgramFeature::kCt);
      if (name == "USER") set(ProgramFeature::kUser);
      if (name == "F1" || name == "F2") set(ProgramFeature::kF1F2);
      // Steps past the bracket only, not past the name, so that the words inside it are scanned as
      // well: "[GED(MF)" sets both kGed and kMF.
      ++i;
      continue;
    }
    if (letter(c[i]) && (i == 0 || !word_char(c[i - 1]))) {
      std::size_t j = i;
      while (j < c.size() && letter(c[j])) ++j;
      // Only a word of exactly two letters counts: "MF" does, while "MFX", "MF1" and "MF_" do not.
      // A digit or "_" just before it rules it out too, by the test above.
      if (j - i == 2 && (j == c.size() || !word_char(c[j]))) {
        const std::u32string w{chars::ascii_upper(c[i]), chars::ascii_upper(c[i + 1])};
        if (w == U"MF") set(ProgramFeature::kMF);
        if (w == U"DF") set(ProgramFeature::kDF);
        if (w == U"DL") set(ProgramFeature::kDL);
        if (w == U"ML") set(ProgramFeature::kML);
      }
      i = j;
      continue;
    }
    ++i;
  }
}

// A print field holds its variable as two characters and not as text, so the names are compared
// directly here; literal print texts are passed over.
void scan_field_features(const std::vector<PrintItem>& items, FeatureFlags& flags) {
  for (const PrintItem& item : items) {
    const auto* field = std::get_if<PrintField>(&item);
    if (field == nullptr) continue;
    const std::u32string name{chars::ascii_upper(field->var.first),
                              chars::ascii_upper(field->var.second)};
    if (name == U"MF") flags[static_cast<std::size_t>(ProgramFeature::kMF)] = 1;
    if (name == U"DF") flags[static_cast<std::size_t>(ProgramFeature::kDF)] = 1;
    if (name == U"DL") flags[static_cast<std::size_t>(ProgramFeature::kDL)] = 1;
    if (name == U"ML") flags[static_cast<std::size_t>(ProgramFeature::kML)] = 1;
  }
}

FeatureFlags program_features(const std::vector<CoefficientInstruction>& instructions) {
  FeatureFlags flags{};
  for (const CoefficientInstruction& instruction : instructions) {
    for (std::string_view text : operand_texts(instruction)) scan_features(text, flags);
    // Adds what some kinds hold in fields of their own, such as a prompt or print items. The last
    // handler takes the remaining kinds, since std::visit must accept every alternative.
    std::visit(instr::Overloaded{
                   [&](const instr::AccountLoop& p) { scan_features(p.account, flags); },
                   [&](const instr::Fact& p) { scan_features(p.text, flags); },
                   [&](const instr::FactQuery& p) { scan_features(p.text, flags); },
                   [&](const instr::Question& p) { scan_features(p.prompt, flags); },
                   [&](const instr::PrintLine& p) { scan_field_features(p.items, flags); },
                   [&](const instr::Error& p) {
                     if (p.message) scan_field_features(*p.message, flags);
                   },
                   [](const auto&) {},
               },
               instruction.kind);
  }
  return flags;
}

// Compiles every operand text and facts word once into the program and gives each instruction
// its operand slots. Every slot and every item of a new expression counts as an element; past
// the bound the compile stops at the instruction whose operands passed it.
CompileStatus compile_operands(CompiledProgram& program, const AccountChecker* checker,
                               CompilerState& state) {
  for (const CoefficientInstruction& instruction : program.instructions) {
    const std::vector<std::string_view> texts = operand_texts(instruction);
    // Slots count at each use, items only once for each distinct text: two instructions that share
    // one operand text of 3 items add 2 + 3 = 5.
    state.elements += texts.size();
    for (std::string_view text : texts) {
      if (text.empty() || program.expressions.contains(std::string(text))) continue;
      auto compiled = std::make_shared<CompiledExpr>(compile_expression(text, checker));
      if (compiled->tag == CompiledExpr::Tag::kError) {
        // Both positions count from 0 and the reported column from 1: an operand at 4 with its
        // error at 2 is reported at column 7.
        return fail(instruction.line, instruction.position + compiled->error.position + 1,
                    compiled->error.message);
      }
      state.elements += compiled->items.size();
      program.expressions.emplace(std::string(text), std::move(compiled));
    }
    if (auto s = within_bound(state, instruction.line); !s) return s;
  }
  for (const CoefficientInstruction& instruction : program.instructions) {
    const std::string* text = nullptr;
    if (const auto* fact = std::get_if<instr::Fact>(&instruction.kind)) text = &fact->text;
    if (const auto* query = std::get_if<instr::FactQuery>(&instruction.kind)) text = &query->text;
    if (text == nullptr) continue;
    // The words of a fact are stored under their text without the leading backquote, so a lookup
    // must drop it as well. They are compiled without the account checker.
    for (std::string word : split_words(*text)) {
      if (word.starts_with('`')) word.erase(0, 1);
      if (word.empty() || program.expressions.contains(word)) continue;
      auto compiled = std::make_shared<CompiledExpr>(compile_expression(word));
      // A word that is no expression is not an error here; it just gets no entry.
      if (compiled->tag == CompiledExpr::Tag::kError) continue;
      state.elements += compiled->items.size();
      program.expressions.emplace(std::move(word), std::move(compiled));
    }
    if (auto s = within_bound(state, instruction.line); !s) return s;
  }
  // Runs once the map is complete. Slot i belongs to text i of operand_texts, and equal texts
  // share one compiled expression; an empty text has no entry and leaves a null slot, which
  // readers must expect.
  for (CoefficientInstruction& instruction : program.instructions) {
    const std::vector<std::string_view> texts = operand_texts(instruction);
    instruction.compiled_operands.reserve(texts.size());
    for (std::string_view text : texts) {
      const auto it = program.expressions.find(std::string(text));
      instruction.compiled_operands.push_back(it == program.expressions.end() ? nullptr
                                                                              : it->second);
    }
  }
  return {};
}

}  // namespace

CompileResult compile_coefficient(std::vector<std::string> lines, std::uint8_t mode,
                                  const AccountChecker* checker,
                                  const std::shared_ptr<ProfileData>& /*profile*/,
                                  const CompileOptions& options) {
  // The texts of the built-in forms keep the CR of their CR LF ends; a line read from a file
  // has none, and both must compile alike.
  for (std::string& text : lines) {
    if (text.ends_with('\r')) text.pop_back();
  }
  CompilerState state;
  state.mode = mode;
  state.max_elements = options.max_elements;
  state.profiled = options.profiled;
  // The state owns the lines from here on; `source` refers into them and `lines` must not be used
  // again.
  state.lines = std::make_shared<const std::vector<std::string>>(std::move(lines));
  const std::vector<std::string>& source = *state.lines;

  for (std::size_t i = 0; i < source.size(); ++i) {
    // The flag holds for one line only; left set, it would carry over into the next.
    state.skip_rest = false;
    CompileStatus compiled = compile_line(state, source[i], i + 1);
    // Checked only after a line that compiled, so the line's own error comes before that of the
    // bound.
    if (compiled) compiled = within_bound(state, i + 1);
    if (!compiled) return std::unexpected(compiled.error());
  }
  if (!state.if_stack.empty()) {
    // An IF still open at the end is reported at the last character of the last line: a third and
    // last line of 5 characters gives 3:5. An empty last line gives column 1.
    const std::uint64_t last_length = source.empty() ? 1 : utf8_length(source.back());
    return std::unexpected(compile_error_new(source.size(), std::max<std::uint64_t>(last_length, 1),
                                             std::string(kEndifExpected)));
  }
  // A jump still open here goes just past the last instruction, which is the end of the program.
  // It must be patched before the instructions are moved out of the state.
  if (state.open_bang) patch_jump_target(state.instructions, *state.open_bang, state.count());

  CompiledProgram program;
  program.instructions = std::move(state.instructions);
  program.labels = std::move(state.labels);
  if (auto s = compile_operands(program, checker, state); !s) return std::unexpected(s.error());
  program.features = program_features(program.instructions);
  resolve_labels(program);
  // Comes last because the ops are chosen from the compiled operands, the routes of their calls
  // and the jump targets.
  compile_compact_code(program.instructions);
  return program;
}

// Splits a text at its line feeds and compiles it in plain mode without an account checker. A
// final line feed starts no further line: "a\nb\n" gives two lines, and an empty text gives none.
CompileResult compile_coefficient_text(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    // After a last line without a line feed this is one past the size, which ends the loop.
    start = end + 1;
  }
  return compile_coefficient(std::move(lines), kPlainMode, nullptr);
}

// The checker shares ownership of the sets, so it may outlive the caller's pointer. `sets` must
// not be null, as each call dereferences it.
AccountChecker make_account_checker(std::shared_ptr<const AccountCodeSets> sets) {
  return
      [sets = std::move(sets)](std::string_view code) { return special_account_name(*sets, code); };
}

}  // namespace qor
