/*
 * Evaluates one expression text by compiling it and running the result against a SimpleEvalHost
 * built for that single call. During evaluation function calls arrive at call_function, which
 * checks route, code and argument count and then hands the host itself, as the builtin context, to
 * the body in the shared row. Variables are read from the caller's table, which must outlive the
 * call. A refusal travels back as a message, just as a compile error does.
 */
#include "shared/lang/builtins/simple_host.hpp"

#include "shared/lang/expr/builtin_row.hpp"
#include "shared/lang/expr/messages.hpp"
#include "shared/lang/expr/parser.hpp"

namespace qor {
namespace {

// Whether the host answers a call of this code with this many arguments.
bool answers(std::int16_t code, std::size_t arg_count) {
  switch (static_cast<BuiltinCode>(code)) {
    case BuiltinCode::kWN:
      return arg_count == 1 || arg_count == 2;
    case BuiltinCode::kSQRT:
      return arg_count == 1;
    case BuiltinCode::kVER:
    case BuiltinCode::kUSER:
      return arg_count == 0;
    default:
      return false;
  }
}

}  // namespace

CallResult SimpleEvalHost::call_function(const FunctionCall& call,
                                         std::span<const ExprValue> args) {
  // The check stands before the row lookup because the bodies run here with empty stores: a code
  // outside the list must not reach its body.
  if (call.route == CallRoute::kLabel || call.route == CallRoute::kArray ||
      !answers(call.code, args.size())) {
    return std::unexpected(std::string(expr::kUnexpectedChar));
  }
  return builtin_row(static_cast<BuiltinCode>(call.code)).body(*this, args);
}

CallResult SimpleEvalHost::call_label(std::string_view, BuiltinArgs) {
  return std::unexpected(std::string(expr::kUnexpectedChar));
}

ExprValue SimpleEvalHost::variable(char32_t c1, char32_t c2) const {
  return var_get(table_, c1, c2);
}

std::expected<ExprValue, std::string> eval_simple(std::string_view text, const VariableTable& table,
                                                  std::string_view user) {
  const CompiledExpr compiled = compile_expression(text);
  if (compiled.tag == CompiledExpr::Tag::kError) return std::unexpected(compiled.error.message);
  SimpleEvalHost host(table, user);
  auto value = eval_compiled(compiled, host);
  if (!value) return std::unexpected(std::move(value.error().message));
  return std::move(*value);
}

}  // namespace qor
