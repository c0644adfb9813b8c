// One expression: compiled (with an account checker that knows a few codes) and evaluated over a
// host of variables and the user's name. The builtins that need a run are the programs target's.
#include "fuzz_support.hpp"
#include "shared/lang/builtins/simple_host.hpp"
#include "shared/lang/expr/eval_expr.hpp"
#include "shared/lang/expr/parser.hpp"
#include "shared/lang/expr/variable_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qor::fuzz::input_text(data, size);
  static const qor::AccountChecker checker = [](std::string_view code) {
    return code == "50" || code == "51" || code == "601";
  };
  static const qor::VariableTable variables = [] {
    qor::VariableTable table = qor::variable_table_new();
    qor::var_set_number(table, U'A', U' ', 2.5);
    return table;
  }();
  const qor::CompiledExpr expr = qor::compile_expression(text, size % 2 == 0 ? &checker : nullptr);
  if (expr.tag == qor::CompiledExpr::Tag::kError) return 0;
  qor::SimpleEvalHost host(variables, "ADMIN");
  (void)qor::eval_compiled(expr, host);
  return 0;
}
