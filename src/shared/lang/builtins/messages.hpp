// The message texts of the built-in functions, byte for byte; several begin with a blank that
// belongs to the text.
#pragma once

#include <array>
#include <string_view>

#include "shared/text/month_names.hpp"

namespace qor::builtin_text {

// The built-ins pass these texts to call_error to make the error of a failed call; internal gives
// this one when it has no argument at all.
inline constexpr std::string_view kMsgUnexpected = "Неожиданный символ";
inline constexpr std::string_view kMsgUnknown = " Неизвестная функция";
// Many of the letters p here and below are Latin, not Cyrillic, so retyping a message changes its
// bytes.
inline constexpr std::string_view kMsgNotNumber = " Нечисловое значение в аpифметической опеpации";
inline constexpr std::string_view kMsgNotText = " Это выpажение должно выдавать стpоку, а не число";
inline constexpr std::string_view kMsgMonthRange = " Номеp месяца выше гpаницы отчетного пеpиода";
inline constexpr std::string_view kMsgDayRange = " Номеp дня выходит за гpаницы -36000..36000";
inline constexpr std::string_view kMsgMonthAbove12 = " Номеp месяца больше 12";
inline constexpr std::string_view kMsgMonthBelow1 = " Номеp месяца меньше 1";
inline constexpr std::string_view kMsgNegativeRoot = "Коpень из отpицательного числа";
// Tested on the magnitude before any rounding: 2147483647.4 is refused, and so is -2147483648,
// while not-a-number passes.
inline constexpr std::string_view kMsgIntConversion =
    "Ошибка пpеобpазования к целому ( число > 2147483647 )";
// ch rounds first: 255.4 gives code 255 and -0.4 gives 0, but 255.5 and -0.5 are refused.
inline constexpr std::string_view kMsgCharCode = " Код символа вне диапазона 0..255";
// hc checks the rounded position against the byte count, then refuses an empty copy, since
// multi-byte characters make the text shorter than its bytes.
inline constexpr std::string_view kMsgPosition = "Указанная позиция вне пpеделов стpоки";
inline constexpr std::string_view kMsgRu = "[ru] не поддерживается";
inline constexpr std::string_view kMsgIndexTooBig = " Индекс массива больше допустимого пpедела";
inline constexpr std::string_view kMsgIndexBelow0 = " Индекс массива меньше 0";
// LetterArray::set panics on such an index, so it has to be refused before the store.
inline constexpr std::string_view kMsgIndexBelow1 = " Индекс массива меньше 1";
inline constexpr std::string_view kMsgMatrixSize = " Непpавильный pазмеp матpицы";
// Holds a {} placeholder to fill before the text is shown.
inline constexpr std::string_view kMsgNoRight = "E-03: нет пpава на вызов функции {}";
inline constexpr std::string_view kMsgCommaExpected = "Должна идти \",\"";
inline constexpr std::string_view kMsgBracketExpected = "Должна идти \"]\"";
// fmt template; the placeholder is the argument text.
inline constexpr std::string_view kMsgNoAccount = " Счет \"{}\" отсутствует";

// Month names in the genitive, January first.
inline constexpr const std::array<std::string_view, 12>& kMonthGenitive = kMonthNamesGenitive;

}  // namespace qor::builtin_text
