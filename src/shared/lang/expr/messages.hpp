// Message texts of the expression parser and evaluator, byte for byte as clients see them.
#pragma once

#include <string_view>

namespace qor::expr {

// Fixed wording for syntax errors and failed evaluation, kept as compile-time string views. Texts
// holding {} are fmt patterns that need an argument before use, as the parser does with
// kAccountErrorTemplate; the others are used as they stand. A leading blank is part of the text,
// and the raw literals let quotes and parentheses stand unescaped.
inline constexpr std::string_view kUnexpectedChar = R"m(Неожиданный символ)m";
inline constexpr std::string_view kParenError = R"m(Должна идти ")")m";
inline constexpr std::string_view kApostropheError = R"m( Должна идти ')m";
inline constexpr std::string_view kDotsError = R"m( Должно идти "..")m";
inline constexpr std::string_view kBracketError = R"m(Должна идти "]")m";
inline constexpr std::string_view kCommaError = R"m(Должна идти ",")m";
inline constexpr std::string_view kFunctionNameError = R"m( Неизвестная функция)m";
inline constexpr std::string_view kAccountErrorTemplate = R"m( Счет {} отсутствует)m";
inline constexpr std::string_view kMissingAccountTemplate = R"m( Счет "{}" отсутствует)m";
// The letter p inside these Cyrillic words is the Latin one, so retyping the text changes its
// bytes.
inline constexpr std::string_view kSumErrorTemplate = R"m(0:{} Сложение стpоки с числом)m";
inline constexpr std::string_view kNonNumberErrorTemplate =
    R"m(0:{} Нечисловое значение в аpифметической опеpации)m";
inline constexpr std::string_view kDivisionErrorTemplate = R"m(0:{} Деление на 0)m";
inline constexpr std::string_view kComparisonErrorTemplate =
    R"m(0:{} Число сpавнивается со стpокой)m";
inline constexpr std::string_view kNonNumberArgument =
    R"m( Нечисловое значение в аpифметической опеpации)m";
inline constexpr std::string_view kNegativeRoot = R"m(Коpень из отpицательного числа)m";

}  // namespace qor::expr
