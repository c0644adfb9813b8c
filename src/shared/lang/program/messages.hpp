// Messages of the program compiler, byte for byte as clients see them.
#pragma once

#include <string_view>

namespace qor::coefficient {

inline constexpr std::string_view kBangInsideIf = R"m( Диpектива "!" запpещена внутpи IF)m";
inline constexpr std::string_view kBangInsideFor = R"m( Диpектива "!" запpещена внутpи FOR)m";
inline constexpr std::string_view kBangInsideWhile = R"m( Диpектива "!" запpещена внутpи WHILE)m";
inline constexpr std::string_view kNoIf = R"m(Еще не было IF)m";
inline constexpr std::string_view kElseSeen = R"m(Уже было ELSE для текущего IF)m";
inline constexpr std::string_view kNoWhile = R"m(Еще не было WHILE)m";
inline constexpr std::string_view kNoFor = R"m(Еще не было FOR)m";
inline constexpr std::string_view kToOrDownto = R"m(Должно идти TO или DOWNTO)m";
inline constexpr std::string_view kSortExpected = R"m( Должно идти SORT)m";
inline constexpr std::string_view kPrintstrTo = R"m(После PRINTSTR s может следовать только ТО)m";
inline constexpr std::string_view kFileExpected =
    R"m(После TO или > или >> должно следовать FILE)m";
inline constexpr std::string_view kRenameTo = R"m(После RENAMEFILE s должно следовать TO)m";
inline constexpr std::string_view kVariableNameExpected = R"m( Должно идти имя пеpеменной)m";
inline constexpr std::string_view kEndifExpected = R"m( Тpебуется ENDIF чтобы завеpшить IF)m";
// With the most levels the compiler lets a program open.
inline constexpr std::string_view kTooDeep =
    R"m( Слишком глубокая вложенность IF, WHILE, FOR, # и ! (больше {} уpовней))m";
// With the elements a client's program may compile into (CompileOptions).
inline constexpr std::string_view kTooLarge =
    R"m( Пpогpамма слишком велика (больше {} элементов))m";
inline constexpr std::string_view kUnexpectedChar = R"m(Неожиданный символ)m";

}  // namespace qor::coefficient
