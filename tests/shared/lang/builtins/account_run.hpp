// Runs one expression of the form language over a chart of accounts and a cross matrix, as a
// form run of the working month does, and gives its value or its error text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "shared/base/trees/account_tree.hpp"
#include "shared/lang/program/compiler.hpp"
#include "shared/lang/run/run_context.hpp"
#include "shared/stores/cross_matrix.hpp"

namespace qor::test {

struct AccountRun {
  const AccountTree* tree = nullptr;
  const CrossMatrix* cross = nullptr;
  std::uint64_t work_month = 1;

  // The value of the expression (a call written without its square brackets), or the error
  // text with its position.
  std::expected<ExprValue, std::string> eval(std::string_view expression) const {
    CompileResult program = compile_coefficient_text("$=[" + std::string(expression) + "]");
    if (!program) return std::unexpected("compile: " + program.error().display());
    VariableTable variables = variable_table_new();
    RunEnvironment environment;
    environment.stores.account_tree = tree;
    environment.stores.cross_matrix = const_cast<CrossMatrix*>(cross);  // only read
    environment.request.work_month = work_month;
    RunOutput out = run_program(std::make_shared<const CompiledProgram>(std::move(*program)),
                                variables, environment);
    if (out.error) return std::unexpected(out.error->message);
    return out.result.value_or(ExprValue());
  }
  double number(std::string_view expression) const {
    auto value = eval(expression);
    EXPECT_TRUE(value && value->is_number())
        << expression << ": " << (value ? std::string("a text") : value.error());
    return value && value->is_number() ? value->number() : -1e300;
  }
  std::string text(std::string_view expression) const {
    auto value = eval(expression);
    EXPECT_TRUE(value && value->is_text())
        << expression << ": " << (value ? std::string("a number") : value.error());
    return value && value->is_text() ? std::string(value->text()) : "<none>";
  }
  // Whether the expression fails with exactly this message after its position.
  ::testing::AssertionResult fails(std::string_view expression, std::string_view message) const {
    auto value = eval(expression);
    if (value) return ::testing::AssertionFailure() << expression << " gives a value";
    std::string got = value.error();
    if (got.starts_with("compile: ")) got.erase(0, 9);  // the same rule checked when compiling
    const std::size_t colon = got.find(':');
    const std::size_t after = got.find_first_not_of("0123456789", colon + 1);
    const std::string_view rest = std::string_view(got).substr(std::min(after, got.size()));
    // The position is followed by one blank unless the message begins with one.
    if (rest == message || (rest.starts_with(' ') && rest.substr(1) == message)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << expression << " fails with \"" << got << "\"";
  }
};

}  // namespace qor::test
