// The recursive-descent expression parser: text to postfix items, with the call-name checks and
// the account arguments of built-ins as their rows give them, and the folding of literal-only
// expressions.
#include "shared/lang/expr/parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "shared/chars.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/expr/builtin_row.hpp"
#include "shared/lang/expr/messages.hpp"

namespace qor {
namespace {

using namespace expr;
using namespace chars;

using ParseStatus = std::expected<void, ExprError>;

// Turns expression text into postfix items by recursive descent: comparison calls sum, sum calls
// product, product calls primary, and each level appends its operator after its operands. The text
// is decoded to code points once, and the levels share one cursor and one item list. The innermost
// bracket call is kept aside during its arguments, because its row decides whether a name or
// number there means an account. compile_expression adds register code and shape to the items and
// folds literal-only expressions; split_argument_list works on the raw bytes without the parser.
constexpr char32_t kEnd = 0x110000;  // past the last character; no real character has this code
// Nesting of parentheses, "~" and calls beyond any real expression; deeper texts (which only a
// hostile request would send) are refused before the recursion can exhaust the thread's stack.
constexpr int kMaxNesting = 500;

// Characters not listed here, such as '.', ':', '_' and '-', stay part of a name in brackets.
bool ends_call_name(char32_t c) {
  switch (c) {
    case '#':
    case '$':
    case '%':
    case '\'':
    case '(':
    case ')':
    case '*':
    case ',':
    case '@':
    case '[':
    case ']':
      return true;
    default:
      return is_white_space(c);
  }
}

// Only a to z change. Bytes of multi-byte UTF-8 characters lie outside that range, so Cyrillic
// letters keep their case.
std::string upper_ascii_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// trim_blanks of text_util on the parser's code points, which are no longer UTF-8.
std::u32string_view trim_code_blanks(std::u32string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

VariableName variable_of(std::u32string_view name) {
  return VariableName{name.empty() ? U'?' : name[0], name.size() > 1 ? name[1] : U'?'};
}

// One object parses one text: call parse_comparison first, then take_items, which moves the list
// out. The checker is borrowed and may be null, which skips the account check; otherwise it must
// outlive the parse.
class ExprParser {
 public:
  ExprParser(std::string_view text, const AccountChecker* checker)
      : chars_(to_chars(text)), checker_(checker) {}

  ParseStatus parse_comparison();

  std::vector<ExprItem> take_items() { return std::move(items_); }
  bool constant_flag() const { return constant_flag_; }
  std::size_t cursor() const { return cursor_; }

 private:
  // The bracket call whose arguments are being read. A code of -1 means that the name has no
  // built-in row, and argument counts from zero.
  struct CurrentCall {
    std::int16_t code = -1;
    AccountArgs accounts = AccountArgs::kNoAccount;
    std::size_t argument = 0;
  };

  // Returns kEnd past the text, so callers can compare with a real character without a bounds
  // check of their own.
  char32_t peek(std::size_t ahead = 0) const {
    return cursor_ + ahead < chars_.size() ? chars_[cursor_ + ahead] : kEnd;
  }
  void skip_blanks() {
    while (cursor_ < chars_.size() && chars_[cursor_] == ' ') ++cursor_;
  }
  // Positions count code points of the decoded text, not bytes of the UTF-8 input.
  std::unexpected<ExprError> error(std::string_view message, std::size_t position) const {
    return std::unexpected(ExprError{std::string(message), position});
  }
  // The recorded position is the cursor after the item was read. In 1+2 the items 1, 2 and + get
  // positions 1, 3 and 3.
  void push_expr_item(ExprItem::Payload payload) {
    items_.push_back(ExprItem{std::move(payload), cursor_});
  }
  void push_operator(char op) { push_expr_item(OperatorItem{op}); }
  // The reference is held by a shared pointer to const, so copies of the item share one object
  // that must not change after this.
  void push_account_ref(AccountRef ref) {
    push_expr_item(std::make_shared<const AccountRef>(std::move(ref)));
  }
  void push_call(FunctionCall call) {
    push_expr_item(std::make_shared<const FunctionCall>(std::move(call)));
  }

  ParseStatus parse_sum();
  ParseStatus parse_product();
  ParseStatus parse_primary();
  ParseStatus parse_primary_at_depth();
  ParseStatus parse_number();
  ParseStatus parse_text_literal();
  ParseStatus parse_bracket_call();
  ParseStatus parse_call_arguments(bool paren_form, std::uint32_t& count);
  ParseStatus check_call_name(std::string_view upper, const BuiltinRow* row,
                              std::size_t name_length, std::uint32_t count) const;
  void parse_prefixed_account();
  void parse_dollar_call();
  std::u32string scan_name();
  std::u32string scan_account_code();
  bool accept_close_bracket();
  bool is_account_argument() const;
  bool in_call_of(BuiltinCode code) const {
    return current_call_ && current_call_->code == static_cast<std::int16_t>(code);
  }
  bool account_unchecked() const {
    return current_call_ && current_call_->accounts == AccountArgs::kFirstUnchecked;
  }
  std::size_t find_matching_paren(std::size_t open) const;

  std::u32string chars_;
  std::size_t cursor_ = 0;
  std::vector<ExprItem> items_;
  std::optional<CurrentCall> current_call_;
  const AccountChecker* checker_;
  // Stays true only while the text consists of literals joined by operators. Parentheses and '~'
  // clear it too, so 1+2 can be folded but (1+2) stays code.
  bool constant_flag_ = true;
  int depth_ = 0;
};

// Takes at most one comparison, since there is no loop: in 1<2<3 the parse stops before the second
// '<'. Blanks may stand inside a two-character operator, so "> =" is read as 'g'.
ParseStatus ExprParser::parse_comparison() {
  if (auto s = parse_sum(); !s) return s;
  skip_blanks();
  char op = 0;
  switch (peek()) {
    case '>':
      ++cursor_;
      skip_blanks();
      op = '>';
      if (peek() == '=') {
        ++cursor_;
        op = 'g';
      }
      break;
    case '<':
      ++cursor_;
      skip_blanks();
      op = '<';
      if (peek() == '>') {
        ++cursor_;
        op = 'n';
      } else if (peek() == '=') {
        ++cursor_;
        op = 'l';
      }
      break;
    case '=':
      ++cursor_;
      op = '=';
      break;
    default: {
      const std::size_t before = cursor_;
      // The word may belong to whoever called, or there may be none, so the cursor goes back
      // unless it is IN. scan_name raises ASCII letters, so "in" matches as well.
      const std::u32string name = scan_name();
      if (name != U"IN") {
        cursor_ = before;
        return {};
      }
      if (auto s = parse_sum(); !s) return s;
      skip_blanks();
      if (peek() != '.') return error(kDotsError, cursor_);
      ++cursor_;
      skip_blanks();
      if (peek() != '.') return error(kDotsError, cursor_);
      ++cursor_;
      if (auto s = parse_sum(); !s) return s;
      // The range test takes three operands: X IN 1..5 becomes X, 1, 5, i.
      push_operator('i');
      return {};
    }
  }
  if (auto s = parse_sum(); !s) return s;
  push_operator(op);
  return {};
}

// The operator is pushed right after its right operand, which makes the level left-associative:
// 5-3-1 becomes 5 3 - 1 -. '|' binds as loosely as '+' and '-'.
ParseStatus ExprParser::parse_sum() {
  if (auto s = parse_product(); !s) return s;
  for (;;) {
    skip_blanks();
    const char32_t c = peek();
    if (c != '+' && c != '-' && c != '|') return {};
    ++cursor_;
    if (auto s = parse_product(); !s) return s;
    push_operator(static_cast<char>(c));
  }
}

// A leading minus covers the whole product and is pushed last as '^': -2*3 becomes 2 3 * ^. It is
// accepted only at the head of a product, so 2+-3 parses while 2*-3 is an unexpected character.
ParseStatus ExprParser::parse_product() {
  skip_blanks();
  const bool negate = peek() == '-';
  if (negate) ++cursor_;
  if (auto s = parse_primary(); !s) return s;
  for (;;) {
    skip_blanks();
    const char32_t c = peek();
    if (c != '*' && c != '/' && c != '%' && c != '&') break;
    ++cursor_;
    if (auto s = parse_primary(); !s) return s;
    push_operator(static_cast<char>(c));
  }
  if (negate) push_operator('^');
  return {};
}

// Nested parentheses, "~" and call arguments all come back through here, so this one counter
// bounds the recursion. 499 parentheses around a number pass and 500 are refused. The status is
// held in a variable so that the depth drops on failure as well.
ParseStatus ExprParser::parse_primary() {
  skip_blanks();
  if (depth_ >= kMaxNesting) return error(kUnexpectedChar, cursor_);
  ++depth_;
  ParseStatus status = parse_primary_at_depth();
  --depth_;
  return status;
}

ParseStatus ExprParser::parse_primary_at_depth() {
  const char32_t c = peek();
  if (c == '~') {
    constant_flag_ = false;
    ++cursor_;
    if (auto s = parse_primary(); !s) return s;
    push_operator('~');
    return {};
  }
  if (c == '(') {
    constant_flag_ = false;
    ++cursor_;
    if (auto s = parse_comparison(); !s) return s;
    skip_blanks();
    if (peek() != ')') return error(kParenError, cursor_);
    ++cursor_;
    return {};
  }
  if (c == '\'') return parse_text_literal();
  if (c == '[') return parse_bracket_call();
  // Literals and bracket calls were taken above, so they keep their meaning even in an account
  // argument. The account test must precede the '$' test below: the same '$' starts an account in
  // an account argument and a call elsewhere.
  const bool account = is_account_argument();
  if (account && (c == '#' || c == '$' || c == '%' || c == '*' || c == '@')) {
    parse_prefixed_account();
    return {};
  }
  if (c == '$') {
    parse_dollar_call();
    return {};
  }
  // A dot starts a number only with a digit behind it.
  if (is_ascii_digit(c) || (c == '.' && is_ascii_digit(peek(1)))) return parse_number();
  if (is_ascii_letter(c) || c == '_' || (c >= 170 && c != kEnd && is_alphabetic(c))) {
    constant_flag_ = false;
    const std::u32string name = scan_name();
    if (!account) {
      push_expr_item(variable_of(name));
      return {};
    }
    // The reference carries both readings of the name: the upper-cased text as the account query
    // and the variable made of its first two characters.
    AccountRef ref;
    ref.display = to_utf8(name);
    ref.query = ref.display;
    ref.fallback = AccountRef::Fallback::kVariable;
    ref.fallback_variable = variable_of(name);
    push_account_ref(std::move(ref));
    return {};
  }
  return error(kUnexpectedChar, cursor_);
}

ParseStatus ExprParser::parse_number() {
  const std::size_t start = cursor_;
  double value = 0.0;
  while (is_ascii_digit(peek()))
    value = value * 10.0 + static_cast<double>(chars_[cursor_++] - '0');
  // A dot followed by another dot is left alone, because it belongs to a range: in 1..5 the number
  // ends at 1.
  if (peek() == '.' && peek(1) != '.') {
    ++cursor_;
    double scale = 1.0;
    while (is_ascii_digit(peek())) {
      scale *= 10.0;
      value += static_cast<double>(chars_[cursor_++] - '0') / scale;
    }
  }
  if (!is_account_argument()) {
    push_expr_item(value);
    return {};
  }
  constant_flag_ = false;
  AccountRef ref;
  // The digits are kept as written beside the value, so 007 stays 007 as an account while its
  // number is 7.
  ref.display = to_utf8(std::u32string_view(chars_).substr(start, cursor_ - start));
  ref.query = ref.display;
  ref.fallback = AccountRef::Fallback::kNumber;
  ref.fallback_number = value;
  push_account_ref(std::move(ref));
  return {};
}

ParseStatus ExprParser::parse_text_literal() {
  // The literal ends at the next apostrophe; there is no escape for one inside. An unclosed
  // literal is reported at the end of the text.
  const std::size_t close = chars_.find(U'\'', cursor_ + 1);
  if (close == std::u32string::npos) return error(kApostropheError, chars_.size());
  std::u32string_view body = std::u32string_view(chars_).substr(cursor_ + 1, close - cursor_ - 1);
  cursor_ = close + 1;
  // An empty literal stands for one blank.
  push_expr_item(make_shared_text(body.empty() ? std::string(" ") : to_utf8(body)));
  return {};
}

void ExprParser::parse_prefixed_account() {
  const char32_t prefix = chars_[cursor_++];
  constant_flag_ = false;
  const std::size_t name_start = cursor_;
  const std::u32string name = scan_name();
  std::string written;
  utf8_append(prefix, written);
  // The displayed text keeps the case as typed, without outer blanks, while the query uses the
  // upper-cased name: "$ab " shows $ab and asks for $AB.
  written += to_utf8(
      trim_code_blanks(std::u32string_view(chars_).substr(name_start, cursor_ - name_start)));

  AccountRef ref;
  ref.display = std::move(written);
  // References with '#' and '%' are not marked for the existence check, nor is any in a call whose
  // row leaves its first account unchecked.
  ref.check_exists = (prefix == '$' || prefix == '@' || prefix == '*') && !account_unchecked();
  switch (prefix) {
    case '*':
      // The account comes from the variable's value, so no query text is set here.
      ref.query_variable = variable_of(name);
      break;
    case '#':
      ref.query = "#";
      break;
    case '%':
      ref.query = "%" + to_utf8(name);
      // Further percent signs after the name belong to the query: %40%% keeps both trailing signs.
      while (peek() == '%') {
        ++cursor_;
        ref.query += '%';
      }
      break;
    default:  // "$" and "@"
      utf8_append(prefix, ref.query);
      ref.query += to_utf8(name);
      break;
  }
  push_account_ref(std::move(ref));
}

// A call without brackets and without arguments. The name includes its '$', and an unknown one is
// not refused here, since check_call_name is run for bracket calls only.
void ExprParser::parse_dollar_call() {
  constant_flag_ = false;
  const std::size_t start = cursor_++;
  while (is_ascii_letter(peek()) || is_ascii_digit(peek())) ++cursor_;
  FunctionCall call;
  call.name = to_utf8(std::u32string_view(chars_).substr(start, cursor_ - start));
  call.upper_name = upper_ascii_text(call.name);
  call.code = builtin_code(call.upper_name);
  call.route = call_route(call, 0);
  // The row may be fetched only for a code of zero or more; otherwise it stays null and counts_fit
  // is false.
  if (call.code >= 0) call.row = &builtin_row(static_cast<BuiltinCode>(call.code));
  call.counts_fit = call.row != nullptr && call.route == CallRoute::kBuiltin &&
                    frame_counts_fit(call.row->frame, 0);
  push_call(std::move(call));
}

// Reads both forms, [NAME(args)] and [NAME args]. The name is looked up before the arguments,
// because its row says which of them are accounts, and checked after them, because the check needs
// their count. An error inside an argument is therefore reported ahead of an unknown name.
ParseStatus ExprParser::parse_bracket_call() {
  ++cursor_;
  constant_flag_ = false;
  skip_blanks();
  const std::size_t name_start = cursor_;
  while (cursor_ < chars_.size() && !ends_call_name(chars_[cursor_])) ++cursor_;
  const std::size_t name_length = cursor_ - name_start;
  FunctionCall call;
  call.name = to_utf8(std::u32string_view(chars_).substr(name_start, name_length));
  call.upper_name = upper_ascii_text(call.name);
  skip_blanks();

  bool paren_form = false;
  if (peek() == '(') {
    // The parenthesis encloses the argument list only if ']' follows its partner. In [NAME
    // (1+2)*3] it belongs to the first argument. Without a partner the parenthesis form is
    // assumed, and the argument parse reports the error.
    const std::size_t match = find_matching_paren(cursor_);
    if (match == std::u32string::npos) {
      paren_form = true;
    } else {
      std::size_t next = match + 1;
      while (next < chars_.size() && chars_[next] == ' ') ++next;
      paren_form = next < chars_.size() && chars_[next] == ']';
    }
    if (paren_form) ++cursor_;
  }

  const BuiltinRow* row = find_builtin(call.upper_name);
  if (row != nullptr) call.code = static_cast<std::int16_t>(row->code);
  // An argument may itself hold a call, so the outer call's state is saved and put back before the
  // status is tested, on failure as well.
  std::optional<CurrentCall> saved = current_call_;
  current_call_ = CurrentCall{call.code, row ? row->accounts : AccountArgs::kNoAccount, 0};
  std::uint32_t count = 0;
  ParseStatus arguments = parse_call_arguments(paren_form, count);
  current_call_ = saved;
  if (!arguments) return arguments;

  // In the parenthesis form the argument parse consumed only ')'; in the bracket form it has
  // already consumed ']'.
  if (paren_form && !accept_close_bracket()) return error(kUnexpectedChar, cursor_);
  if (auto s = check_call_name(call.upper_name, row, name_length, count); !s) return s;
  call.arg_count = count;
  call.route = call_route(call, count);
  if (call.route == CallRoute::kArray) {
    call.array_letter = cp866_decode_byte(char_to_cp866(call.upper_name));
  }
  call.row = row;
  call.counts_fit =
      row != nullptr && call.route == CallRoute::kBuiltin && frame_counts_fit(row->frame, count);
  push_call(std::move(call));
  return {};
}

// Needs current_call_ set and the cursor at the first argument. On success the closing character
// is consumed and count holds the number of arguments pushed.
ParseStatus ExprParser::parse_call_arguments(bool paren_form, std::uint32_t& count) {
  const char32_t closing = paren_form ? U')' : U']';
  skip_blanks();
  if (peek() == closing) {
    ++cursor_;
    return {};
  }
  for (;;) {
    // is_account_argument reads this index, so it must be set before anything of the argument is
    // looked at.
    current_call_->argument = count;
    if (!paren_form && count == 1 && in_call_of(BuiltinCode::kWN)) {
      // The second argument of WN in bracket form is raw text up to the closing bracket.
      const std::u32string raw = scan_account_code();
      push_expr_item(make_shared_text(to_utf8(raw)));
      ++count;
      if (!accept_close_bracket()) return error(kBracketError, cursor_);
      return {};
    }
    if (checker_ != nullptr && is_account_argument() && !account_unchecked()) {
      const std::size_t before = cursor_;
      const std::u32string code = scan_account_code();
      // The code is only looked at ahead of the parse, so the cursor goes back and
      // parse_comparison reads the same text as an ordinary argument.
      cursor_ = before;
      std::size_t code_start = before;
      while (code_start < chars_.size() && chars_[code_start] == ' ') ++code_start;
      // The checker gets at most ten characters, cut on code points so that no UTF-8 sequence is
      // split; the message shows the whole code.
      if (!(*checker_)(to_utf8(std::u32string_view(code).substr(0, 10)))) {
        return error(fmt::format(fmt::runtime(kAccountErrorTemplate), to_utf8(code)),
                     code_start + 1);
      }
    }
    if (auto s = parse_comparison(); !s) return s;
    ++count;
    skip_blanks();
    // For IM a dot separates arguments as a comma does.
    if (peek() == ',' || (in_call_of(BuiltinCode::kIM) && peek() == '.')) {
      ++cursor_;
      continue;
    }
    skip_blanks();
    if (cursor_ >= chars_.size()) return error(kBracketError, chars_.size());
    // Any other character starts the next argument, so [NAME 1 2] counts two. The loop still ends,
    // because parse_comparison either advances the cursor or fails.
    if (peek() == closing) {
      ++cursor_;
      return {};
    }
  }
}

// Names starting with ':' and names of one character pass with any count. name_length counts code
// points while upper is UTF-8, so a single Cyrillic letter is one character here though it takes
// two bytes.
ParseStatus ExprParser::check_call_name(std::string_view upper, const BuiltinRow* row,
                                        std::size_t name_length, std::uint32_t count) const {
  if (upper.starts_with(':') || name_length == 1) return {};
  const CompileArity arity = row ? row->compile : CompileArity{};
  switch (arity.kind) {
    case CompileArity::Kind::kZeroOrThree:
      if (count == 1 || count == 2) return error(kCommaError, cursor_);
      if (count > 3) return error(kBracketError, cursor_);
      return {};
    case CompileArity::Kind::kRange:
      // With least = 2, no arguments give an unexpected character and one gives a missing comma;
      // going over greatest asks for the bracket instead.
      if (count < arity.least) return error(count == 0 ? kUnexpectedChar : kCommaError, cursor_);
      if (arity.greatest != CompileArity::kUnbounded && count > arity.greatest) {
        return error(kBracketError, cursor_);
      }
      return {};
    case CompileArity::Kind::kRefused:
      break;
  }
  if (upper.starts_with('_')) return {};
  return error(kFunctionNameError, cursor_);
}

// Consumes blanks on both sides and raises ASCII letters only. The result can be empty, and a
// digit may come first. A dot is part of a name only inside a bracket call.
std::u32string ExprParser::scan_name() {
  skip_blanks();
  std::u32string name;
  while (cursor_ < chars_.size()) {
    const char32_t c = chars_[cursor_];
    const bool part = is_ascii_letter(c) || is_ascii_digit(c) || c == '_' ||
                      (c >= 170 && is_alphabetic(c)) || (c >= 178 && is_numeric(c)) ||
                      (c == '.' && current_call_);
    if (!part) break;
    name.push_back(ascii_upper(c));
    ++cursor_;
  }
  skip_blanks();
  return name;
}

// Unlike scan_name it keeps the case and accepts every character up to a blank, comma, ']' or
// carriage return.
std::u32string ExprParser::scan_account_code() {
  skip_blanks();
  const std::size_t start = cursor_;
  while (cursor_ < chars_.size()) {
    const char32_t c = chars_[cursor_];
    if (c == ' ' || c == ',' || c == ']' || c == '\r') break;
    ++cursor_;
  }
  std::u32string code = chars_.substr(start, cursor_ - start);
  skip_blanks();
  return code;
}

bool ExprParser::accept_close_bracket() {
  skip_blanks();
  if (peek() != ']') return false;
  ++cursor_;
  return true;
}

// The test goes by the argument's index, not by depth inside it, so in an account argument A+B
// both names are read as accounts until a nested call replaces current_call_.
bool ExprParser::is_account_argument() const {
  if (!current_call_) return false;
  switch (current_call_->accounts) {
    case AccountArgs::kNoAccount:
      return false;
    case AccountArgs::kFirst:
    case AccountArgs::kFirstUnchecked:
      return current_call_->argument == 0;
    case AccountArgs::kFirstTwo:
      return current_call_->argument <= 1;
  }
  return false;
}

// open must be the index of a '('. Parentheses between apostrophes are not counted, so ')' in a
// literal does not close the list.
std::size_t ExprParser::find_matching_paren(std::size_t open) const {
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = open; i < chars_.size(); ++i) {
    const char32_t c = chars_[i];
    if (c == '\'') {
      quoted = !quoted;
    } else if (!quoted && c == '(') {
      ++depth;
    } else if (!quoted && c == ')' && --depth == 0) {
      return i;
    }
  }
  return std::u32string::npos;
}

// Folding meets no variables, so one table, built on first use and never changed, serves every
// call.
const VariableTable& empty_folding_table() {
  static const VariableTable table = variable_table_new();
  return table;
}

}  // namespace

// On a syntax error only the tag and the error are filled in. Text after the first complete
// expression is not parsed and raises no error here; expression_length tells where the parse
// stops.
CompiledExpr compile_expression(std::string_view text, const AccountChecker* checker) {
  ExprParser parser(text, checker);
  CompiledExpr compiled;
  if (auto parsed = parser.parse_comparison(); !parsed) {
    compiled.tag = CompiledExpr::Tag::kError;
    compiled.error = std::move(parsed.error());
    return compiled;
  }
  compiled.text = std::string(text);
  compiled.items = parser.take_items();
  compiled.code = register_code_of(compiled.items);
  compiled.tag = CompiledExpr::Tag::kCode;
  compiled.shape = expression_shape(compiled.items);
  if (parser.constant_flag()) {
    // The code, tag and shape are set before this, as the evaluation runs on the compiled object
    // itself. 2*3+1 becomes the constant 7, and its items and code stay beside it.
    TableEvalHost host(empty_folding_table());
    // A literal expression that fails (1/0) stays code and reports its error at each run.
    if (auto value = eval_compiled(compiled, host)) {
      compiled.constant = std::move(*value);
      compiled.tag = CompiledExpr::Tag::kConstant;
    }
  }
  return compiled;
}

// Counts code points and includes blanks after the expression: "1+2 ,x" gives 4. If the parse
// fails, the result is where it stopped.
std::size_t expression_length(std::string_view text) {
  ExprParser parser(text, nullptr);
  (void)parser.parse_comparison();
  return parser.cursor();
}

// Splits at commas outside quotes, parentheses and brackets: "a, f(b,c)" gives "a" and "f(b,c)".
// Scanning bytes works because no byte of a multi-byte UTF-8 character equals an ASCII one. Empty
// text gives no parts.
std::vector<std::string> split_argument_list(std::string_view text) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  auto add_part = [&parts](std::string_view part) {
    // Trimming is done on code points, so white space beyond ASCII can be recognised too.
    const std::u32string chars = to_chars(part);
    std::size_t begin = 0;
    std::size_t end = chars.size();
    while (begin < end && is_white_space(chars[begin])) ++begin;
    while (end > begin && is_white_space(chars[end - 1])) --end;
    parts.push_back(to_utf8(std::u32string_view(chars).substr(begin, end - begin)));
  };
  bool quoted = false;
  int parens = 0;
  int brackets = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      quoted = !quoted;
    } else if (quoted) {
      continue;
    } else if (c == '(') {
      ++parens;
    } else if (c == ')') {
      // Stopping at zero keeps a stray closer from hiding later commas: "a),b" still splits into
      // "a)" and "b".
      parens = std::max(0, parens - 1);
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      brackets = std::max(0, brackets - 1);
    } else if (c == ',' && parens == 0 && brackets == 0) {
      add_part(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last part has no comma behind it and is added even when empty, so "a," gives two parts.
  add_part(text.substr(start));
  return parts;
}

}  // namespace qor
