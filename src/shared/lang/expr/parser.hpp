// The parser of the form language's expressions: a text compiled once into the postfix items of
// eval_expr.hpp, each call name resolved to its built-in code and checked against the row of that
// code (argument counts, account arguments), literal-only expressions folded; and the cuts of
// operands and argument lists the statement compiler makes with it. A syntax error is an ExprError
// with the system's own message and a character position; nothing is thrown or logged here.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/lang/expr/eval_expr.hpp"

namespace qor {

// Answers whether a literal account code (its first 10 characters) may be used; given to the
// compiler by the program compiler.
using AccountChecker = std::function<bool(std::string_view code)>;

// Compiles one expression; a syntax error is the kError tag. Text after the expression is ignored.
// Literal-only expressions are folded into a constant.
CompiledExpr compile_expression(std::string_view text, const AccountChecker* checker = nullptr);

// The number of characters the parser consumes for the leading expression of the text: where it
// stops, on an error too. The statement compiler cuts operands with it.
std::size_t expression_length(std::string_view text);

// Cuts a list of expressions at its top-level commas (outside quotes, parentheses and brackets);
// every part trimmed of white space; an empty text gives no parts.
std::vector<std::string> split_argument_list(std::string_view text);

}  // namespace qor
