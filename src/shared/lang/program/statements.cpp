// The statement dispatch and the control statements: "!", IF, ELSEIF, ELSE, ENDIF, WHILE,
// ENDWHILE, FOR, ENDFOR, the account loop "#", labels, CALL, GOTO, LOCAL, RETURN and STOP.
#include <fmt/format.h>

#include <string>

#include "shared/chars.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/expr/parser.hpp"
#include "shared/lang/program/compiler_state.hpp"
#include "shared/lang/program/messages.hpp"
#include "shared/lang/program/text_ops.hpp"
#include "shared/text_util.hpp"

namespace qor::coefficient {
namespace {

// Despite its name this tests the start of the statement: the keyword must come first and end as a
// word. `lower` must already be lower-cased, since the comparison is exact. "while x" matches
// "while", "whilex" does not, and unlike keyword_or_blank a tab after the keyword also counts.
bool statement_keyword_at_end(std::string_view lower, std::string_view keyword) {
  return lower.starts_with(keyword) && at_word_end(lower, keyword.size());
}

// The statement is the keyword alone or the keyword followed by a blank.
bool keyword_or_blank(std::string_view lower, std::string_view keyword) {
  return lower == keyword || (lower.starts_with(keyword) && lower.size() > keyword.size() &&
                              lower[keyword.size()] == ' ');
}

// Byte offset of the first white-space character (the end when there is none).
std::size_t first_ws(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (chars::is_white_space(utf8_next(text, next))) return pos;
    pos = next;
  }
  return text.size();
}

// A "!" block has no closing keyword: the guard's index waits in open_bang until a following "!"
// patches it to the instruction count of that moment. An open IF, FOR or WHILE is refused, because
// the jump would then cross the border of that structure. A bare "!" closes the previous block and
// opens none.
CompileStatus compile_bang(CompilerState& state, std::string_view statement, std::uint64_t line) {
  if (!state.if_stack.empty()) return fail(line, 1, kBangInsideIf);
  if (!state.for_stack.empty()) return fail(line, 1, kBangInsideFor);
  if (!state.while_stack.empty()) return fail(line, 1, kBangInsideWhile);
  // Each "!" closes the block of the one before.
  if (state.open_bang) patch_jump_target(state.instructions, *state.open_bang, state.count());
  // Cleared before open_level runs, so the block just closed does not count towards the nesting
  // limit.
  state.open_bang.reset();
  const std::string_view r = trim_leading_white_space(statement.substr(1));
  if (r.empty()) return {};
  if (auto s = open_level(state, line); !s) return s;
  const std::string_view cond = leading_expression(r);
  state.open_bang =
      emit_instruction(state, line, instr::JumpUnless{std::string(cond), std::nullopt});
  return compile_statement_list(state, r.substr(cond.size()), line);
}

// Emits the guard with an empty target and records it as the pending guard of a new frame; ELSEIF,
// ELSE or ENDIF fills the target in later. An IF without a condition fails before anything is
// emitted or pushed.
CompileStatus compile_if(CompilerState& state, std::string_view statement, std::uint64_t line) {
  const std::string_view r = trim_leading_blanks(statement.substr(2));
  const std::string_view cond = leading_expression(r);
  if (cond.empty()) return fail(line, 1, kUnexpectedChar);
  if (auto s = open_level(state, line); !s) return s;
  const std::size_t index =
      emit_instruction(state, line, instr::JumpUnless{std::string(cond), std::nullopt});
  // Pushed before the rest of the line is compiled, because that rest may itself hold the ELSE or
  // ENDIF that looks for this frame.
  state.if_stack.push_back(IfFrame{index, {}, false});
  const std::string_view rest = r.substr(cond.size());
  if (trim_leading_white_space(rest).starts_with(';')) return {};
  return compile_statement_list(state, rest, line);
}

// ELSE and ELSEIF: the Jump to the end of the structure and the pending guard's target.
CompileStatus close_branch(CompilerState& state, std::uint64_t line, bool is_else) {
  // The Jump ends the branch above, so control that ran through that branch skips the remaining
  // ones. It must be emitted before the guard is patched: with the guard at 0, a body at 1 and
  // this Jump at 2, the guard's target becomes 3, the first instruction of the next branch.
  const std::size_t jump = emit_instruction(state, line, instr::Jump{std::nullopt});
  if (state.if_stack.empty()) return fail(line, 1, kNoIf);
  IfFrame& frame = state.if_stack.back();
  const std::optional<std::size_t> pending = frame.pending;
  frame.pending.reset();
  if (frame.else_seen) return fail(line, 1, kElseSeen);
  if (pending) patch_jump_target(state.instructions, *pending, state.count());
  // The end of the structure is not known yet, so each branch's Jump is collected here and
  // compile_endif patches them all together.
  frame.end_jumps.push_back(jump);
  if (is_else) frame.else_seen = true;
  return {};
}

CompileStatus compile_elseif(CompilerState& state, std::string_view statement, std::uint64_t line) {
  if (auto s = close_branch(state, line, false); !s) return s;
  const std::string_view r = trim_leading_white_space(statement.substr(6));
  const std::string_view cond = leading_expression(r);
  // The new guard lands exactly where close_branch has just pointed the previous guard, so a
  // failed condition falls through to this test.
  const std::size_t index =
      emit_instruction(state, line, instr::JumpUnless{std::string(cond), std::nullopt});
  // Must be set before the rest is compiled: a nested IF in that rest pushes a frame, and back()
  // would then be the wrong one.
  state.if_stack.back().pending = index;
  return compile_statement_list(state, r.substr(cond.size()), line);
}

// No guard is emitted, so the frame has no pending index afterwards and ENDIF patches just the
// collected jumps. else_seen makes a second ELSE, or an ELSEIF after it, fail.
CompileStatus compile_else(CompilerState& state, std::string_view statement, std::uint64_t line) {
  if (auto s = close_branch(state, line, true); !s) return s;
  if (statement.size() > 4) return compile_statement_list(state, statement.substr(4), line);
  return {};
}

CompileStatus compile_endif(CompilerState& state, std::string_view statement, std::uint64_t line) {
  if (state.if_stack.empty()) return fail(line, 6, kNoIf);
  // Moved out before pop_back, which destroys the element; a reference to it would dangle in the
  // patches below.
  const IfFrame frame = std::move(state.if_stack.back());
  state.if_stack.pop_back();
  // A guard is still pending when no ELSE was met. It gets the same target as the branch jumps,
  // the next instruction to be emitted. If nothing follows, that target equals the instruction
  // count, which links_in_range allows.
  if (frame.pending) patch_jump_target(state.instructions, *frame.pending, state.count());
  for (std::size_t jump : frame.end_jumps) {
    patch_jump_target(state.instructions, jump, state.count());
  }
  return compile_after_statement(state, statement, 5, line);
}

// The guard is the loop head: while_stack keeps its index so that compile_endwhile can fill in its
// exit and link the end back to it.
CompileStatus compile_while(CompilerState& state, std::string_view statement, std::uint64_t line) {
  if (auto s = open_level(state, line); !s) return s;
  const std::string_view r = trim_leading_white_space(statement.substr(5));
  const std::string_view cond = leading_expression(r);
  const std::size_t index =
      emit_instruction(state, line, instr::JumpUnless{std::string(cond), std::nullopt});
  state.while_stack.push_back(index);
  return compile_statement_list(state, r.substr(cond.size()), line);
}

CompileStatus compile_endwhile(CompilerState& state, std::string_view statement,
                               std::uint64_t line) {
  if (state.while_stack.empty()) return fail(line, 1, kNoWhile);
  const std::size_t head = state.while_stack.back();
  state.while_stack.pop_back();
  // The WhileEnd is not emitted yet and will take index count(), so the exit is one past it. With
  // the guard at 4 and a body at 5 and 6, WhileEnd becomes 7 and the guard's target 8.
  patch_jump_target(state.instructions, head, state.count() + 1);
  emit_instruction(state, line, instr::WhileEnd{head});
  return compile_after_statement(state, statement, 8, line);
}

// The second search accepts a keyword written directly after a point, which find_keyword misses
// for want of white space before it: in "1.to 5" it finds "to" at offset 2, so the start value is
// "1.".
std::optional<std::size_t> find_loop_keyword(std::string_view text, std::string_view keyword) {
  if (auto at = find_keyword(text, keyword)) return at;
  return find_keyword_after(text, keyword, '.');
}

// Cuts the statement from left to right: variable, separator, start value, "to" or "downto", end
// value, optional "step". "FOR I = 1 TO 10 STEP 2" gives the variable I?, the start "1", and end
// and step texts that hold 10 and 2. Nothing is emitted until the separator and the direction
// keyword have been found.
CompileStatus compile_for(CompilerState& state, std::string_view statement, std::uint64_t line) {
  const std::string_view r = trim_leading_white_space(statement.substr(3));
  std::optional<std::size_t> separator = find_top_level_char(r, '=');
  // "-" is tried as separator just when there is no top-level "=", so the minus in "I = -5 TO 5"
  // stays part of the start value.
  if (!separator) separator = find_top_level_char(r, '-');
  if (!separator) return fail(line, 1, kUnexpectedChar);
  const VariableCode var = variable_code(r.substr(0, *separator));
  const std::string_view a = r.substr(*separator + 1);

  const std::optional<std::size_t> to_at = find_loop_keyword(a, "to");
  const std::optional<std::size_t> downto_at = find_loop_keyword(a, "downto");
  if (!to_at && !downto_at) return fail(line, 1, kToOrDownto);
  // If both keywords occur, the one further left decides; the other then belongs to the text after
  // it.
  const bool down = downto_at && (!to_at || *downto_at < *to_at);
  const std::size_t keyword_at = down ? *downto_at : *to_at;
  const std::string from(trim_white_space(a.substr(0, keyword_at)));
  // Skips the keyword itself: 6 bytes for "downto", 2 for "to".
  const std::string_view b = a.substr(keyword_at + (down ? 6 : 2));

  std::string_view to_part = b;
  // Without "step" the default is 1 upwards and -1 for "downto"; it passes through
  // leading_expression below like a written step.
  std::string_view step_part = down ? "-1" : "1";
  const std::optional<std::size_t> step_at = find_keyword(b, "step");
  if (step_at) {
    to_part = b.substr(0, *step_at);
    step_part = b.substr(*step_at + 4);
  }
  const std::string_view to = leading_expression(to_part);
  const std::string_view step = leading_expression(step_part);
  if (auto s = open_level(state, line); !s) return s;
  const std::size_t head = emit_instruction(
      state, line, instr::ForHead{from, std::string(to), std::string(step), var, std::nullopt});
  state.for_stack.push_back(head);
  // After "downto" without "step" the rest is compiled as after "to": dropping it silently would
  // lose the statements written there.
  if (step_at) return compile_statement_list(state, step_part.substr(step.size()), line);
  return compile_statement_list(state, to_part.substr(to.size()), line);
}

CompileStatus compile_endfor(CompilerState& state, std::string_view statement, std::uint64_t line) {
  if (state.for_stack.empty()) return fail(line, 1, kNoFor);
  const std::size_t head = state.for_stack.back();
  state.for_stack.pop_back();
  auto& head_payload = std::get<instr::ForHead>(state.instructions[head].kind);
  // ForEnd carries the variable and the index of its head, so both ends of the loop know each
  // other. The variable is read from head_payload before the call appends anything.
  const std::size_t end = emit_instruction(state, line, instr::ForEnd{head_payload.var, head});
  // The head is looked up again because emit_instruction may have reallocated the vector, which
  // leaves head_payload dangling. The exit is the instruction after ForEnd.
  std::get<instr::ForHead>(state.instructions[head].kind).exit = end + 1;
  return compile_after_statement(state, statement, 6, line);
}

// Handles "#" followed by text; a lone "#" closes the loop instead. The first word is the account,
// and an optional SORT clause gives the key: "#4711 sort KEY" yields account "4711" and key text
// "KEY". A second word that begins with "s" must be "sort" in any case, otherwise the statement
// fails.
CompileStatus compile_account_loop(CompilerState& state, std::string_view statement,
                                   std::uint64_t line) {
  const std::string_view r = trim_white_space(statement.substr(1));
  const std::size_t split = first_ws(r);
  const std::string account(r.substr(0, split));
  const std::string_view remainder = trim_leading_white_space(r.substr(split));
  std::optional<std::string> sort_key;
  if (remainder.starts_with('s') || remainder.starts_with('S')) {
    const std::string_view word = remainder.substr(0, remainder.find(' '));
    if (ascii_lower(word) != "sort") return fail(line, 1, kSortExpected);
    const std::string_view key_part = trim_white_space(remainder.substr(4));
    sort_key = std::string(trim_white_space(leading_expression(key_part)));
  }
  if (auto s = open_level(state, line); !s) return s;
  const std::size_t index =
      emit_instruction(state, line, instr::AccountLoop{account, std::move(sort_key), std::nullopt});
  state.loop_stack.push_back(index);
  return {};
}

// Unlike ENDFOR and ENDWHILE, an end without an open loop is no compile error: it is emitted with
// an empty head. Otherwise the two are linked both ways, and the loop's end is the index after
// this instruction.
void compile_account_loop_end(CompilerState& state, std::uint64_t line) {
  if (state.loop_stack.empty()) {
    emit_instruction(state, line, instr::AccountLoopEnd{std::nullopt});
    return;
  }
  const std::size_t head = state.loop_stack.back();
  state.loop_stack.pop_back();
  const std::size_t end = emit_instruction(state, line, instr::AccountLoopEnd{head});
  std::get<instr::AccountLoop>(state.instructions[head].kind).end = end + 1;
}

std::vector<VariableCode> variable_codes_of_list(std::string_view text) {
  std::vector<VariableCode> codes;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    codes.push_back(variable_code(text.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return codes;
}

void compile_label(CompilerState& state, std::string_view statement, std::uint64_t line) {
  const std::string_view r = trim_leading_white_space(statement.substr(1));
  // The name ends at white space or "(", whichever comes first; when neither occurs, the next line
  // limits it to the length of the text.
  std::size_t name_end = std::min(first_ws(r), r.find('('));
  name_end = std::min(name_end, r.size());
  const std::string name(r.substr(0, name_end));
  // The count is taken before the Label is emitted and is therefore its index, so nothing may be
  // emitted between here and there. emplace leaves an existing entry alone, which makes the first
  // definition win.
  state.labels.emplace(name, state.count());
  std::vector<VariableCode> params;
  const std::string_view after = trim_leading_blanks(r.substr(name_end));
  if (after.starts_with('(')) {
    const std::size_t close = after.find(')', 1);
    // A list without its ")" is ignored and the label gets no parameters.
    if (close != std::string_view::npos)
      params = variable_codes_of_list(after.substr(1, close - 1));
  }
  emit_instruction(state, line, instr::Label{std::move(params)});
}

struct ParsedCall {
  std::string label;
  std::vector<std::string> args;
};

std::string_view strip_enclosing_parens(std::string_view text) {
  if (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// Without one pair of parentheses that encloses the whole text ("(a), (b)" keeps its own).
std::string_view strip_one_enclosing_pair(std::string_view text) {
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') return text;
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      quoted = !quoted;
    } else if (!quoted && text[i] == '(') {
      ++depth;
    } else if (!quoted && text[i] == ')' && --depth == 0) {
      // The first return to depth 0 decides: at the last character the pair encloses everything,
      // earlier it does not. "(a), (b)" gets there at index 2 and is returned whole, while "(a,
      // b)" becomes "a, b". Parentheses inside quotes do not count.
      return i + 1 == text.size() ? text.substr(1, text.size() - 2) : text;
    }
  }
  return text;
}

// Reads three spellings: a quoted name, which may contain blanks; a name with a parenthesised
// list, as in "X (a, b)"; and a name with its arguments after a blank. An opening quote without a
// closing one falls through to the other two.
ParsedCall parse_call(std::string_view t) {
  ParsedCall call;
  if (t.starts_with('\'')) {
    if (const std::size_t close = t.find('\'', 1); close != std::string_view::npos) {
      call.label = std::string(t.substr(1, close - 1));
      call.args =
          split_argument_list(strip_enclosing_parens(trim_white_space(t.substr(close + 1))));
      return call;
    }
  }
  const std::size_t name_end = std::min(t.find(' '), t.find('('));
  const std::size_t next = name_end == std::string_view::npos ? std::string_view::npos
                                                              : t.find_first_not_of(' ', name_end);
  // Blanks between name and "(" are allowed. In "X a (b)" the first non-blank after the name is
  // "a", so the text is read as the blank-separated form and the parentheses stay with the
  // arguments.
  if (next != std::string_view::npos && t[next] == '(') {
    const std::size_t open = t.find('(');
    call.label = std::string(trim_white_space(t.substr(0, open)));
    const std::size_t close = t.rfind(')');
    if (close != std::string_view::npos && close > open) {
      const std::string_view inner = t.substr(open + 1, close - open - 1);
      call.args = split_argument_list(strip_one_enclosing_pair(inner));
    }
    return call;
  }
  const std::size_t blank = t.find(' ');
  call.label = std::string(t.substr(0, blank));
  if (blank != std::string_view::npos) {
    call.args = split_argument_list(trim_white_space(t.substr(blank)));
    // In this form each argument is cut to its leading expression, so trailing text after it is
    // dropped.
    for (std::string& arg : call.args) arg = std::string(leading_expression(arg));
  }
  return call;
}

}  // namespace

CompileStatus compile_statement(CompilerState& state, std::string_view original, std::uint64_t line,
                                bool later) {
  // Set by compile_after_statement; until it is cleared, further statements are accepted and
  // ignored.
  if (state.skip_rest) return {};
  const std::string_view raw = trim_leading_blanks(original);
  const std::string_view s = trim_blanks(raw);
  if (s.empty() || s.starts_with('*')) return {};
  // The copy must outlive the view below. Lower-casing touches single ASCII bytes, so offsets in
  // `lower` and in `s` agree.
  const std::string lower_copy = ascii_lower(s);
  const std::string_view lower = lower_copy;

  if (s.starts_with('!')) return compile_bang(state, s, line);
  // The one-character forms are split off because ":" and "#" alone mean something else than with
  // text behind them: "#" ends an account loop, "#..." starts one.
  if (s.size() == 1) {
    if (s == ":") {
      compile_label(state, s, line);
      return {};
    }
    if (s == "#") {
      compile_account_loop_end(state, line);
      return {};
    }
  } else {
    // IF is the one keyword here that may touch its parenthesis, hence the extra test for "if(".
    if (statement_keyword_at_end(lower, "if") || lower.starts_with("if(")) {
      return compile_if(state, s, line);
    }
    if (statement_keyword_at_end(lower, "elseif")) return compile_elseif(state, s, line);
    if (keyword_or_blank(lower, "else")) return compile_else(state, s, line);
    if (keyword_or_blank(lower, "endif")) return compile_endif(state, s, line);
    if (s.starts_with('#')) return compile_account_loop(state, s, line);
    if (statement_keyword_at_end(lower, "for")) return compile_for(state, s, line);
    if (keyword_or_blank(lower, "endfor")) return compile_endfor(state, s, line);
    if (statement_keyword_at_end(lower, "while")) return compile_while(state, s, line);
    if (keyword_or_blank(lower, "endwhile")) return compile_endwhile(state, s, line);
    if (s.starts_with(':')) {
      compile_label(state, s, line);
      return {};
    }
    if (statement_keyword_at_end(lower, "call")) {
      ParsedCall call = parse_call(trim_white_space(s.substr(4)));
      // The target stays empty because the label may be defined further down; resolve_labels fills
      // it in for CALL and GOTO.
      emit_instruction(state, line,
                       instr::Call{std::move(call.label), std::move(call.args), std::nullopt});
      return {};
    }
    if (statement_keyword_at_end(lower, "goto")) {
      const std::string_view t = trim_white_space(s.substr(4));
      emit_instruction(state, line,
                       instr::Goto{std::string(t.substr(0, t.find(' '))), std::nullopt});
      return {};
    }
    if (statement_keyword_at_end(lower, "local")) {
      emit_instruction(state, line, instr::Local{variable_codes_of_list(s.substr(5))});
      return {};
    }
    // An empty optional means that the text is no data statement and the search goes on; an
    // engaged one ends it, whether it holds success or an error.
    if (auto data = compile_data_statement(state, s, lower, raw, line)) return *data;
    if (keyword_or_blank(lower, "return")) {
      const std::string_view value = trim_white_space(s.substr(6));
      emit_instruction(
          state, line,
          instr::Return{value.empty() ? std::nullopt : std::optional<std::string>(value)});
      return {};
    }
    if (lower == "stop") {
      emit_instruction(state, line, instr::Stop{});
      return {};
    }
  }
  // A lone "?" skipped the whole branch above, so the data statements are tried for it here.
  if (s.starts_with('?')) {
    if (auto data = compile_data_statement(state, s, lower, raw, line)) return *data;
  }
  return compile_fallback(state, s, original, line, later);
}

// compile_statement and this function call each other, as in an IF whose rest holds another IF, so
// list_depth limits the recursion. The loop stops at the first error with break, not return, so
// that the depth is lowered again on that path too.
CompileStatus compile_statement_list(CompilerState& state, std::string_view text,
                                     std::uint64_t line) {
  if (state.list_depth >= kMaxStatementNesting) return fail(line, 1, kUnexpectedChar);
  ++state.list_depth;
  CompileStatus status;
  for (const std::string& piece : split_statements(text)) {
    status = compile_statement(state, piece, line, true);
    // Checked after each successful statement, so an oversized program fails soon after passing
    // the bound instead of growing to its end.
    if (status) status = within_bound(state, line);
    if (!status) break;
  }
  --state.list_depth;
  return status;
}

// `offset` is the length of the closing keyword. After "ENDIF" a ";" directly behind it continues
// with the following statements, while any other text there sets skip_rest and is not compiled.
CompileStatus compile_after_statement(CompilerState& state, std::string_view statement,
                                      std::size_t offset, std::uint64_t line) {
  if (offset >= statement.size()) return {};
  if (statement[offset] == ';')
    return compile_statement_list(state, statement.substr(offset + 1), line);
  state.skip_rest = true;
  return {};
}

// Must be called before the new level is pushed: it fails once kMaxOpenLevels are open, so the
// push that follows a success reaches the limit at most. IF, WHILE, FOR, account loops and an open
// "!" share this one limit.
CompileStatus open_level(const CompilerState& state, std::uint64_t line) {
  const std::size_t open = state.if_stack.size() + state.while_stack.size() +
                           state.for_stack.size() + state.loop_stack.size() +
                           (state.open_bang ? 1 : 0);
  if (open < kMaxOpenLevels) return {};
  return fail(line, 1, fmt::format(fmt::runtime(kTooDeep), kMaxOpenLevels));
}

// Returns the index of the new instruction, which callers keep to patch its links later. Appending
// may move the vector, so references into it must not be held across this call.
std::size_t emit_instruction(CompilerState& state, std::uint64_t line, InstructionKind kind) {
  const std::size_t index = state.count();
  CoefficientInstruction instruction;
  if (state.profiled) instruction.profile = new_instruction_profile(profile_code(kind));
  // Counted here, before `kind` is moved into the instruction.
  state.elements += instruction_elements(kind);
  instruction.kind = std::move(kind);
  instruction.line = line;
  instruction.position = 1;
  if (line >= 1 && line <= state.lines->size()) {
    // The aliasing constructor shares ownership of the whole line vector while pointing at one
    // string, so the text outlives the compiler state without being copied. Lines count from 1; a
    // number outside the source gets no link.
    instruction.source_line =
        std::shared_ptr<const std::string>(state.lines, &(*state.lines)[line - 1]);
  }
  state.instructions.push_back(std::move(instruction));
  return index;
}

// Measures size for within_bound: one for the instruction plus its variable payload, so a
// PrintLine with 3 items counts 4.
std::uint64_t instruction_elements(const InstructionKind& kind) {
  std::uint64_t items = 0;
  if (const auto* print = std::get_if<instr::PrintLine>(&kind)) items = print->items.size();
  if (const auto* error = std::get_if<instr::Error>(&kind); error && error->message) {
    items = error->message->size();
  }
  return 1 + items;
}

// Without a maximum there is no bound; reaching it exactly is still allowed.
CompileStatus within_bound(const CompilerState& state, std::uint64_t line) {
  if (!state.max_elements || state.elements <= *state.max_elements) return {};
  return fail(line, 1, fmt::format(fmt::runtime(kTooLarge), *state.max_elements));
}

CompileStatus fail(std::uint64_t line, std::uint64_t position, std::string_view message) {
  return std::unexpected(compile_error_new(line, position, std::string(message)));
}

}  // namespace qor::coefficient
