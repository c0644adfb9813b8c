// One expression: compiled alone (with an account checker that knows a few codes), then run as
// the value of a one-line program.
#include "fuzz_support.hpp"
#include "shared/lang/expr/eval_expr.hpp"
#include "shared/lang/expr/variable_table.hpp"
#include "shared/lang/program/compiler.hpp"
#include "shared/lang/run/run_context.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qor::fuzz::input_text(data, size);
  if (text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos) {
    return 0;
  }
  const qor::AccountChecker checker = [](std::string_view code) {
    return code == "50" || code == "51" || code == "601";
  };
  (void)qor::compile_expression(text, &checker);
  auto program = qor::compile_coefficient({"a = " + std::string(text), "stop"}, qor::kPlainMode,
                                          nullptr);
  if (!program) return 0;
  qor::VariableTable variables = qor::variable_table_new();
  qor::RunEnvironment environment;
  environment.base_dir = qor::fuzz::fresh_scratch();
  environment.confine_to_base_dir = true;
  (void)qor::run_program(std::make_shared<const qor::CompiledProgram>(std::move(*program)),
                         variables, environment);
  return 0;
}
