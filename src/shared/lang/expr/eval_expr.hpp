// Compiled expressions of the form language: the postfix items the parser (parser.hpp) makes of a
// text, the register code they compile into (register_code.cpp: each operand a variable cell, a
// constant or a slot of its own, every result in the slot of its stack place), and the evaluator
// that runs the code, asking an EvalHost for variables, functions and accounts. Function names
// were resolved to their built-in codes when compiling, so evaluation never looks a name up.
// Evaluation errors are ExprError values carrying the system's own message and a character
// position; nothing is thrown or logged here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/expr_value.hpp"
#include "shared/lang/expr/variable_table.hpp"

namespace qor {

// A message text and a character position (code points counted from 0).
struct ExprError {
  std::string message;
  std::size_t position = 0;

  bool operator==(const ExprError&) const = default;
};

// Item kinds, numbered as the language numbers them.
enum class ExprItemKind : std::uint8_t {
  kNumber = 0,
  kText = 1,
  kVariable = 2,
  kAccountRef = 3,
  kCall = 4,
  kOperator = 5,
};

struct VariableName {
  char32_t c1 = 0;
  char32_t c2 = 0;

  bool operator==(const VariableName&) const = default;
};

// An account reference; its query is a text or the value of a variable.
struct AccountRef {
  enum class Fallback : std::uint8_t { kZero, kNumber, kVariable };

  std::string display;  // the reference as written
  std::string query;    // used when query_variable is absent
  std::optional<VariableName> query_variable;
  Fallback fallback = Fallback::kZero;
  double fallback_number = 0.0;
  VariableName fallback_variable;
  bool check_exists = false;

  bool operator==(const AccountRef&) const = default;
};

// Where a call goes, fixed by the compiler from its name and argument count: a label of the
// program (":" name), an array (a one-character name with arguments) or a built-in. A call made
// elsewhere may leave it kByName, and is then routed by its name at each call.
enum class CallRoute : std::uint8_t { kByName, kLabel, kArray, kBuiltin };

struct BuiltinRow;

// A function call as the host receives it.
struct FunctionCall {
  std::string name;        // as written
  std::string upper_name;  // ASCII letters upper-cased
  std::int16_t code = -1;  // built-in code; -1 for a ":" label name or an unknown name
  std::uint32_t arg_count = 0;
  CallRoute route = CallRoute::kByName;
  char32_t array_letter = 0;  // kArray: the array's letter as the arrays hold it; 0: not known
  // A built-in's call whose argument count keeps the frame's rule of its code: the frame does not
  // look at the count again.
  bool counts_fit = false;
  const BuiltinRow* row = nullptr;  // the row of `code`, when the compiler found it

  bool operator==(const FunctionCall&) const = default;
};

// The route of a call of this name with this many arguments (never kByName).
CallRoute call_route(const FunctionCall& call, std::size_t arg_count);

// Operator characters: ">" "g"(>=) "<" "n"(<>) "l"(<=) "=" "i"(IN, 3 operands) "+" "-" "|"
// "*" "/" "%" "&" "^"(negation) "~".
struct OperatorItem {
  char op = 0;

  bool operator==(const OperatorItem&) const = default;
};

inline int operator_arity(char op) {
  switch (op) {
    case '^':
    case '~':
      return 1;
    case 'i':
      return 3;
    default:
      return 2;
  }
}

// One postfix item; the alternative index is the item kind. The two large payloads are held
// apart, so that an item of the common kinds takes 32 bytes, not four times that.
struct ExprItem {
  using Payload = std::variant<double, SharedText, VariableName, std::shared_ptr<const AccountRef>,
                               std::shared_ptr<const FunctionCall>, OperatorItem>;

  Payload payload;
  std::size_t position = 0;  // cursor when the item was emitted

  ExprItemKind kind() const { return static_cast<ExprItemKind>(payload.index()); }
  // The payload of a kAccountRef item.
  const AccountRef& account_ref() const {
    return **std::get_if<std::shared_ptr<const AccountRef>>(&payload);
  }
  // The payload of a kCall item.
  const FunctionCall& call() const {
    return **std::get_if<std::shared_ptr<const FunctionCall>>(&payload);
  }
};

// Where an operand of the register code is: a slot of the evaluation (the result of an earlier
// step, at its stack place), a variable cell (read when the step runs: the code reads a variable
// before any step that could change it, a call of a label), or a constant.
struct RegisterOperand {
  enum class Kind : std::uint8_t { kSlot, kCell, kConstant };

  Kind kind = Kind::kConstant;
  std::uint16_t index = 0;  // the slot, the cell (of the name's low bytes) or the constant
  std::uint16_t name = 0;   // kCell: the variable's name in RegisterCode::names

  bool operator==(const RegisterOperand&) const = default;
};

// The body of a built-in that reads its arguments alone, in the shape a run's evaluator calls
// without the call frame: the value put into `out`, or false where the frame has more to do than
// the body (more than kLongTextBytes of text arguments, whose work it charges) and where the call
// fails, whose error the frame's call of the body then gives, `out` left as it was. `out` may be
// the place of the first argument, written once the arguments are read. It reads nothing else,
// changes nothing and makes no long text, so that having called it first changes nothing the
// frame does.
using DirectBody = bool (*)(std::span<const ExprValue> args, ExprValue& out);

// One step of the register code, in the order of the items it stands for.
struct RegisterStep {
  enum class Code : std::uint8_t {
    kMove,     // dst = a (an argument put in its place, a variable read before a label call)
    kBinary,   // dst = a op b
    kNegate,   // dst = -a
    kNot,      // dst = ~a
    kIn,       // dst = a IN b .. c
    kCall,     // dst = the call of items[item] on the slots from dst on
    kAccount,  // dst = the account reference of items[item]
    kFail,     // the evaluation fails here: a step found too few operands
  };

  Code code = Code::kMove;
  char op = 0;
  std::uint16_t dst = 0;
  RegisterOperand a;
  RegisterOperand b;
  RegisterOperand c;
  std::uint32_t item = 0;
  std::size_t position = 0;  // the item's
  // kCall: the call of items[item], which the items hold as long as the code.
  const FunctionCall* call = nullptr;
  // kCall of a built-in whose count fits and whose row has a direct body: that body, which a host
  // that lets its calls be made so calls in place of the frame.
  DirectBody direct = nullptr;
};

struct RegisterCode {
  std::vector<RegisterStep> steps;
  std::vector<ExprValue> constants;
  std::vector<VariableName> names;
  std::optional<RegisterOperand> result;  // none: the items leave nothing
  std::uint16_t slots = 0;
};

// The register code of postfix items; what they would leave on a value stack is the result, and a
// step short of operands fails there, as the stack would.
RegisterCode register_code_of(const std::vector<ExprItem>& items);

struct CompiledExpr {
  enum class Tag : std::uint8_t { kCode = 0, kConstant = 1, kError = 2 };
  // The shapes of code the evaluator takes a shorter way for, with a host that lends its
  // variable table: one variable, or two operands (numbers or variables) and a binary operator
  // whose operands turn out to be numbers. Anything else, and any other case of these, goes the
  // general way.
  enum class Shape : std::uint8_t { kGeneral = 0, kVariable = 1, kBinary = 2 };

  Tag tag = Tag::kCode;
  Shape shape = Shape::kGeneral;
  std::string text;  // the source text
  std::vector<ExprItem> items;
  RegisterCode code;   // of the items
  ExprValue constant;  // kConstant only
  ExprError error;     // kError only
};

// The shape of an expression of these items.
CompiledExpr::Shape expression_shape(const std::vector<ExprItem>& items);
// The cell an expression that is one variable reads from the table a host lends, whose value
// (var_get_cell) is then the expression's value with that host; none for any other expression.
std::optional<std::uint16_t> plain_variable_cell(const CompiledExpr& expr);

// Programs share compiled expressions read-only.
using CompiledExprPtr = std::shared_ptr<const CompiledExpr>;

// A function result: a value, or an error text that becomes the expression's error.
using CallResult = std::expected<ExprValue, std::string>;

// What the evaluator asks of the outside world; the operations are in their fixed slot order.
class EvalHost {
 public:
  virtual ~EvalHost() = default;
  // 0: the value of the variable c1 c2.
  virtual ExprValue get_variable(char32_t c1, char32_t c2) = 0;
  // 1: a call with its arguments in source order.
  virtual CallResult call_function(const FunctionCall& call, std::span<const ExprValue> args) = 0;
  // 2: the value an account query stands for, or none (the reference's fallback is used).
  virtual std::optional<ExprValue> account_name(std::string_view query) = 0;
  // 3: whether the account of a query exists; asked before account_name for a checked reference.
  virtual bool account_exists(std::string_view query) = 0;
  // 4: a flag of the host; false for the hosts of this system.
  virtual bool host_flag() { return false; }
  // Asked before a step reads or writes more than kLongTextBytes of texts (a join, a comparison),
  // with those bytes: their work is the host's to charge (what a join makes is counted where texts
  // are made, shared/expr_value.hpp). False fails the evaluation: the host has ended the run, a
  // text made before perhaps having passed its bound (the error's text does not matter).
  virtual bool charge_text_work(std::size_t /*bytes*/) { return true; }
  // Asked before a call's error text of more than kLongTextBytes (one that carries a long text it
  // was given) becomes the evaluation's: the error is what the run answers, and takes the room of
  // an answer. False: the answer would pass its bound, and the host has ended the run.
  virtual bool may_answer_error(std::size_t /*bytes*/) { return true; }

  // The table get_variable reads when it does nothing else, so the evaluator reads the cell
  // itself; null for a host that answers variables in its own way.
  const VariableTable* plain_variables() const { return plain_variables_; }

 protected:
  const VariableTable* plain_variables_ = nullptr;
};

// The host over one borrowed variable table that knows no function: every call is an unexpected
// character. Account references always exist and always give their fallback. The compiler folds
// constants with it; shared/lang/builtins/simple_host.hpp adds the few built-ins E answers
// without a chart.
class TableEvalHost : public EvalHost {
 public:
  explicit TableEvalHost(const VariableTable& table) : table_(table) { plain_variables_ = &table_; }

  ExprValue get_variable(char32_t c1, char32_t c2) override;
  CallResult call_function(const FunctionCall& call, std::span<const ExprValue> args) override;
  std::optional<ExprValue> account_name(std::string_view query) override;
  bool account_exists(std::string_view query) override;

 private:
  const VariableTable& table_;
};

// Runs a compiled expression of tag kCode or kConstant (a constant never asks the host).
std::expected<ExprValue, ExprError> eval_compiled(const CompiledExpr& expr, EvalHost& host);
// The same, the value put into `value` (which a caller keeps where it wants it, so that it is not
// moved once more on its way there); the error, if any, returned.
std::optional<ExprError> eval_compiled_into(const CompiledExpr& expr, EvalHost& host,
                                            ExprValue& value);
// The same for a caller that runs many expressions: false with the error put into `error`, which
// it keeps for them all.
bool eval_compiled_to(const CompiledExpr& expr, EvalHost& host, ExprValue& value,
                      std::optional<ExprError>& error);

}  // namespace qor
