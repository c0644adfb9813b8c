// A program a client sends: its lines compiled (as a form or plainly, the first byte chooses)
// and run with its file statements confined to a scratch folder. A run is cut after a moment, so
// that a loop that never ends is no finding.
#include <chrono>

#include "fuzz_support.hpp"
#include "shared/lang/expr/variable_table.hpp"
#include "shared/lang/program/compiler.hpp"
#include "shared/lang/run/run_context.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = (data[0] & 1) != 0 ? qor::kFormMode : qor::kPlainMode;
  const std::vector<std::string> lines =
      qor::fuzz::input_lines(qor::fuzz::input_text(data + 1, size - 1));
  auto program = qor::compile_coefficient(lines, mode, nullptr);
  if (!program) return 0;
  // One table for the process: a new one per input (65536 cells) would cost more than the run.
  static qor::VariableTable variables = qor::variable_table_new();
  qor::RunEnvironment environment;
  environment.policy.base_dir = qor::fuzz::fresh_scratch();
  environment.policy.client_program = true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  environment.hooks.cancel_check = [until] { return std::chrono::steady_clock::now() > until; };
  (void)qor::run_program(std::make_shared<const qor::CompiledProgram>(std::move(*program)),
                         variables, environment);
  return 0;
}
