// The host of an expression evaluated without a run: directive E without a chart and the constant
// amounts of posting descriptions. Over one borrowed variable table and a user text it answers
// WN, VER, SQRT and USER by the bodies of their rows, so that they answer as in a program; every
// other call, and these with other argument counts, is an unexpected character.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "shared/lang/builtins/frame.hpp"
#include "shared/lang/expr/eval_expr.hpp"

namespace qor {

class SimpleEvalHost final : public TableEvalHost, private BuiltinContext {
 public:
  SimpleEvalHost(const VariableTable& table, std::string_view user)
      : TableEvalHost(table), table_(table) {
    request_.user_name = std::string(user);
  }

  CallResult call_function(const FunctionCall& call, std::span<const ExprValue> args) override;

 private:
  // What the four bodies may ask: the user's name; the rest of a run is absent.
  const RunStores& stores() const override { return stores_; }
  const RunRequest& request() const override { return request_; }
  const RunPolicy& policy() const override { return policy_; }
  bool coefficient_mode() const override { return false; }
  bool comma_mode() const override { return false; }
  bool cents_mode() const override { return false; }
  bool has_profile() const override { return false; }
  bool profile_enabled() const override { return false; }
  void profile_count_builtin(std::uint8_t /*slot*/) override {}
  void profile_set_current_builtin(std::uint8_t /*slot*/) override {}
  CallResult call_label(std::string_view label, BuiltinArgs args) override;
  ExprValue variable(char32_t c1, char32_t c2) const override;
  LetterArrays& arrays() override { return arrays_; }
  std::optional<std::uint64_t> tick() override { return std::nullopt; }
  std::optional<std::size_t> find_account(std::string_view /*code*/) const override {
    return std::nullopt;
  }

  const VariableTable& table_;
  RunStores stores_;
  RunRequest request_;
  RunPolicy policy_;
  LetterArrays arrays_;
};

// Compiles and evaluates one text with a SimpleEvalHost; an error gives its message only.
std::expected<ExprValue, std::string> eval_simple(std::string_view text, const VariableTable& table,
                                                  std::string_view user);

}  // namespace qor
