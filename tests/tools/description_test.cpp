// The description of a base as qor-make-base reads it: a description that uses every form of the
// format reads back from its own print, and every kind of mistake, whether the reader finds it or
// only the base as the server would load it, is refused with its line and leaves nothing written.
#include "base_description/description.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base_description/make_base.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/base/records/acnt_rest_record.hpp"
#include "shared/encoding.hpp"

namespace qor {
namespace {

// Every form the format has, as print_description writes it: attributes away from what a new
// account has, texts that must be quoted, a group of groups, kinds and a line at once, an empty
// group, node texts, every kind of file.
constexpr std::string_view kEveryForm =
    "[rights]\n"
    "* права\n"
    "ADMIN ADM\n"
    " U\n"
    " T ·ALL·\n"
    "\n"
    " P\n"
    "CLERK K1\n"
    " T ·Касса·\n"
    "\n"
    "[chart]\n"
    "План План счетов\n"
    "  AA = 1\n"
    "  20 Производство\n"
    "    AA = none\n"
    "  50 Касса\n"
    "    AA = 1\n"
    "    NP3 = Курс доллара\n"
    "    BP3 = 92.5\n"
    "    5001 Рубли\n"
    "      BA = 1500.25\n"
    "      AA = #65\n"
    "    5002 \"  Валютная \"\n"
    "      BA = -0\n"
    "  60 \"\"\n"
    "    BA = 1e+21\n"
    "    NP9 = \"\\t\"\n"
    "    BP9 = 0\n"
    "  \"A=B\" \"=странный\"\n"
    "\n"
    "[kinds]\n"
    "group Виды операций\n"
    "  text корень ·тексты\n"
    "  group Касса\n"
    "    text \"две\\rстроки \\\"в кавычках\\\"\"\n"
    "    kind Приход\n"
    "      line 5001 51 TAFACT\n"
    "        text ·s\n"
    "    group Вложенная\n"
    "      kind Внутри\n"
    "        line 20 50\n"
    "    line 50 20 100*2\n"
    "  group \"\"\n"
    "  kind Банк\n"
    "    line 60 51\n"
    "\n"
    "[files]\n"
    "form TAFACT.RPT utf-8\n"
    "library UTIL.LIB\n"
    "help HELP.HLP\n"
    "help D.HLP utf-8\n"
    "freeacnt\n";

// The input is exactly what the printer writes, so one comparison covers both directions. The
// checks after it look into the parsed tree, because a value misread and then printed back the
// same way would still match.
TEST(BaseDescription, EveryFormReadsBackFromItsPrint) {
  auto description = parse_description(kEveryForm);
  ASSERT_TRUE(description) << description.error().line << ": " << description.error().message;
  EXPECT_EQ(print_description(*description), kEveryForm);

  // What the lines hold.
  EXPECT_EQ(description->rights_lines.size(), 8u);  // the trailing empty line dropped
  EXPECT_EQ(description->rights_line_numbers.front(), 2u);
  const DescribedAccount& root = description->chart;
  EXPECT_EQ(root.code, "План");
  // ASSERT rather than EXPECT, since the lines below index these children: 20, 50, 60 and "A=B",
  // in the order written.
  ASSERT_EQ(root.subaccounts.size(), 4u);
  const DescribedAccount& cash = root.subaccounts[1];
  // NP1 to NP9 and BP1 to BP9 land at indexes 0 to 8, so NP3 and BP3 are at index 2 and NP9
  // further down is at index 8.
  EXPECT_EQ(cash.extra_names[2], "Курс доллара");
  EXPECT_EQ(cash.extra_bases[2], 92.5);
  // `#65` gives the attribute as a raw byte, while `none` on account 20 reads as byte 0.
  EXPECT_EQ(cash.subaccounts[0].attribute, Byte{65});
  EXPECT_EQ(cash.subaccounts[1].name, "  Валютная ");
  // -0 == 0 holds for doubles, so only the sign bit shows that the minus survived.
  EXPECT_TRUE(std::signbit(*cash.subaccounts[1].opening));
  EXPECT_EQ(root.subaccounts[0].attribute, Byte{0});
  EXPECT_EQ(root.subaccounts[2].name, "");
  EXPECT_EQ(root.subaccounts[2].extra_names[8], "\t");
  // Both the code and the name hold an equals sign, the mark of an attribute line, and come back
  // whole because they are quoted.
  EXPECT_EQ(root.subaccounts[3].code, "A=B");
  EXPECT_EQ(root.subaccounts[3].name, "=странный");
  const DescribedKindNode& kinds = description->kinds;
  // children[0] is the group Касса. Its own children are the kind Приход, the group Вложенная and
  // the line "50 20 100*2", so one group mixes all three, and index 2 below is that line.
  EXPECT_EQ(kinds.children[0].text, "две\rстроки \"в кавычках\"");
  EXPECT_EQ(kinds.children[0].children[0].children[0].text, "·s");
  EXPECT_EQ(kinds.children[0].children[2].type, KindNodeType::kLine);
  EXPECT_EQ(kinds.children[2].type, KindNodeType::kKind);
  // The four are TAFACT.RPT, UTIL.LIB, HELP.HLP and D.HLP; freeacnt is no entry here but a flag of
  // its own.
  ASSERT_EQ(description->files.size(), 4u);
  EXPECT_TRUE(description->files[0].from_utf8);
  EXPECT_EQ(description->files[1].kind, BaseFileKind::kLibrary);
  EXPECT_TRUE(description->freeacnt);
}

// What a person may write otherwise, read as the printed form reads: comments, CR LF, a byte
// order mark, any letter case of keywords and items, other indentation widths, attributes that
// a new account has anyway.
TEST(BaseDescription, WhatAPersonWritesIsReadAsThePrintedForm) {
  // The byte order mark is spelled in hex escapes. The # ends the last one because it is no hex
  // digit; a letter from a to f in its place would be read as part of the escape.
  const std::string written =
      "\xEF\xBB\xBF# моя база\r\n"
      "[rights]\r\n"
      "# комментарий описания, не файла прав\r\n"
      "ADMIN ADM\r\n"
      " U\r\n"
      "[chart]\r\n"
      "План   План счетов   \r\n"
      "    50 Касса\r\n"
      "        aa = 2\r\n"
      "        ba=10\r\n"
      "        np01 = x\r\n"
      "[kinds]\r\n"
      "   # комментарий\r\n"
      "GROUP Виды\r\n"
      "   Kind Оплата\r\n"
      "      LINE 50 50\r\n"
      "[files]\r\n"
      "Form A.RPT UTF-8\r\n";
  auto description = parse_description(written);
  ASSERT_TRUE(description) << description.error().line << ": " << description.error().message;
  // `aa = 2` vanishes as the value a new account has, `np01` prints as NP1, steps of four columns
  // become two, and comments and CR are gone. The empty lines between sections come from the
  // printer; the input has none.
  EXPECT_EQ(print_description(*description),
            "[rights]\nADMIN ADM\n U\n\n"
            "[chart]\nПлан План счетов\n  50 Касса\n    BA = 10\n    NP1 = x\n\n"
            "[kinds]\ngroup Виды\n  kind Оплата\n    line 50 50\n\n"
            "[files]\nform A.RPT utf-8\n");
}

// A description a mistake is made in: `count` lines of kValid from `line` on replaced by `text`
// (which may be several lines, or none), refused at `expected_line` with a message holding
// `says`; `files` are the files there are to copy.
struct Mistake {
  std::string what;
  std::size_t line;
  std::string text;
  std::size_t expected_line;
  std::string says;
  std::map<std::string, std::string> files = {};
  // Comes after files, so a row that sets it must give files too, as the row for a missing section
  // does with {}.
  std::size_t count = 1;
};

constexpr std::string_view kValid =
    "[rights]\n"             // 1
    "ADMIN ADM\n"            // 2
    " U\n"                   // 3
    "[chart]\n"              // 4
    "План План счетов\n"     // 5
    "  50 Касса\n"           // 6
    "    5001 Рубли\n"       // 7
    "  60 Поставщики\n"      // 8
    "[kinds]\n"              // 9
    "group Виды операций\n"  // 10
    "  kind Оплата\n"        // 11
    "    line 60 50\n"       // 12
    "[files]\n";             // 13

std::string with_mistake(const Mistake& mistake) {
  std::string out;
  std::size_t number = 0;
  std::string_view rest = kValid;
  while (!rest.empty()) {
    // Every line of kValid, the last one too, must end in \n. Without it find returns npos, end +
    // 1 wraps round to 0, and remove_prefix(0) would leave the loop on the same text for ever.
    const std::size_t end = rest.find('\n');
    ++number;
    if (number == mistake.line) {
      out += mistake.text;
    } else if (number < mistake.line || number >= mistake.line + mistake.count) {
      out += std::string(rest.substr(0, end + 1));
    }
    rest.remove_prefix(end + 1);
  }
  return out;
}

// The returned function holds its own copy of the map, so it does not depend on the argument
// living on. A name outside the map is a kNotFound error, and "нет файла A.RPT" is also the text
// the row for an absent file looks for.
BaseFileSource map_source(const std::map<std::string, std::string>& files) {
  return [files](std::string_view name) -> Result<Bytes> {
    const auto it = files.find(std::string(name));
    if (it == files.end()) return fail("нет файла " + std::string(name), ErrorKind::kNotFound);
    return Bytes(reinterpret_cast<const Byte*>(it->second.data()), it->second.size());
  };
}

TEST(BaseDescription, EachMistakeIsRefusedWithItsLineAndNothingIsWritten) {
  const std::string long_name(101, 'x');
  const std::vector<Mistake> mistakes = {
      // The text as a whole.
      {"words before the first section", 1, "база\n[rights]\n", 1, "до первого раздела"},
      {"an unknown section", 13, "[forms]\n", 13, "неизвестный раздел [forms]"},
      {"a section twice", 13, "[chart]\n", 13, "раздел [chart] уже был (строка 4)"},
      {"a section missing", 9, "", 0, "нет раздела [kinds]", {}, 4},
      {"a line that is no UTF-8", 6, "  50 \xC0\xC1\n", 6, "не в UTF-8"},
      {"a character Cp866 lacks", 6, "  50 Касса €\n", 6, "нет в Cp866"},
      {"an unclosed quote", 6, "  50 \"Касса\n", 6, "нет закрывающей кавычки"},
      {"an unknown escape", 6, "  50 \"Ка\\qсса\"\n", 6, "неизвестная замена \\q"},
      {"a tab in a name", 6, "  50 Ка\tсса\n", 6, "управляющий знак"},
      // Indentation.
      {"a tab in the indentation", 6, "\t50 Касса\n", 6, "табуляция в отступе"},
      {"a second root", 8, "60 Поставщики\n", 8, "корень раздела один"},
      {"an uneven indentation", 8, "   60 Поставщики\n", 8, "неровный отступ"},
      {"a first line indented", 5, "  План План счетов\n", 5, "без отступа"},
      // The chart.
      {"a sub-account of a sub-account", 8, "      500101 Мелочь\n", 8, "два уровня"},
      {"a code twice", 8, "  50 Вторая касса\n", 8, "счет 50 уже есть (строка 6)"},
      {"a code of 11 characters", 8, "  12345678901 Длинный\n", 8, "код счета длиннее 10"},
      {"a name of 101 characters", 8, "  60 " + long_name + "\n", 8,
       "наименование счета длиннее 100"},
      {"an account without a code", 8, "  \"\" Без кода\n", 8, "у счета нет кода"},
      {"an unknown attribute", 8, "  60 Поставщики\n    ВА = 5\n", 9, "неизвестный атрибут ВА"},
      {"an extra parameter 0", 8, "  60 Поставщики\n    NP0 = x\n", 9, "от 1 до 9"},
      {"an extra parameter 10", 8, "  60 Поставщики\n    BP10 = 1\n", 9, "от 1 до 9"},
      {"a number with a comma", 8, "  60 Поставщики\n    BA = 1,5\n", 9, "«1,5» не число"},
      {"an attribute outside -1..2", 8, "  60 Поставщики\n    AA = 3\n", 9,
       "AA бывает -1, 0, 1, 2"},
      {"an attribute twice", 8, "  60 Поставщики\n    BA = 1\n    BA = 2\n", 10,
       "BA для счета 60 уже задан"},
      {"an attribute without a value", 8, "  60 Поставщики\n    BA =\n", 9, "нет значения"},
      {"an opening balance of a parent", 6, "  50 Касса\n    BA = 5\n", 7,
       "у счета 50 есть субсчета"},
      {"an opening balance of the root", 5, "План План счетов\n  BA = 5\n", 6,
       "у корня нет своего остатка"},
      {"a name of an extra parameter of 15 characters", 8,
       "  60 Поставщики\n    NP1 = 123456789012345\n", 9, "длиннее 14"},
      {"a line below an attribute", 8, "  60 Поставщики\n    BA = 1\n      61 Вложенный\n", 10,
       "под строкой атрибута"},
      // Operation kinds.
      {"a root that is a kind", 10, "kind Виды операций\n", 10, "корень видов операций — группа"},
      {"an unknown word", 11, "  вид Оплата\n", 11, "неизвестное слово вид"},
      {"a group in a kind", 12, "    group Внутри\n", 12, "в виде операций (kind) только проводки"},
      {"a kind without lines", 12, "", 11, "нет ни одной проводки"},
      {"a line below a line", 12, "    line 60 50\n      line 50 60\n", 13, "под проводкой"},
      {"a text twice", 12, "    text раз\n    text два\n    line 60 50\n", 13, "уже есть текст"},
      {"an empty text", 12, "    text \"  \"\n    line 60 50\n", 12, "текст узла пуст"},
      {"a group name of 26 characters", 11, "  kind 12345678901234567890123456\n", 11,
       "длиннее 25"},
      {"a posting line of 49 characters", 12,
       "    line 60 50 1234567890123456789012345678901234567890123\n", 12, "длиннее 48"},
      {"sixteen children of a group", 12,
       [] {
         std::string lines;
         for (int i = 0; i < 16; ++i) lines += "    line 60 50\n";
         return lines;
       }(),
       27, "больше 15 узлов"},
      // Files.
      {"an unknown kind of file", 13, "[files]\nfile A.RPT\n", 14, "неизвестное слово file"},
      {"a form that is no RPT", 13, "[files]\nform A.TXT\n", 14, ".RPT"},
      {"a file name with a path", 13, "[files]\nform ../A.RPT\n", 14, "не имя файла базы"},
      {"a device name", 13, "[files]\nform CON.RPT\n", 14, "устройство"},
      {"a library named as a form", 13, "[files]\nform LIBRARY.RPT\n", 14, "library LIBRARY.RPT"},
      {"no library", 13, "[files]\nlibrary A.RPT\n", 14, "библиотека — это LIBRARY.RPT"},
      {"an unknown help text", 13, "[files]\nhelp X.HLP\n", 14, "а не X.HLP"},
      {"a file twice", 13, "[files]\nform A.RPT\nform a.rpt\n", 15, "уже назван (строка 14)"},
      {"a word after the name", 13, "[files]\nform A.RPT utf8\n", 14, "только utf-8"},
      {"an indented file line", 13, "[files]\n  form A.RPT\n", 14, "без отступа"},
      {"freeacnt twice", 13, "[files]\nfreeacnt\nfreeacnt\n", 15, "freeacnt уже назван"},
      // What only the base as the server loads it tells.
      {"a mistake in the rights", 3, " X\n", 3, "в правах: неизвестное описание права"},
      {"a rights line after a comment", 3, "# комментарий\n*\n P 3\n", 5,
       "число должно находиться в интервале"},
      {"a posting line of one word", 12, "    line 60\n", 12, "Пустая стpока в описании"},
      {"a program that is no file", 12, "    line 60 50 NOPROG\n", 12, "Нет файла NOPROG.RPT"},
      {"a file that is not there", 13, "[files]\nform A.RPT\n", 14, "нет файла A.RPT"},
      {"a character Cp866 lacks in a UTF-8 file",
       13,
       "[files]\nform A.RPT utf-8\n",
       14,
       "A.RPT, строка 2: знака «€» нет в Cp866",
       {{"A.RPT", "* форма\n€\n"}}},
      {"a library that does not compile",
       13,
       "[files]\nlibrary LIBRARY.RPT\n",
       14,
       "библиотека не компилируется: LIBRARY.RPT",
       {{"LIBRARY.RPT", "if\r\n"}}},
  };
  for (const Mistake& mistake : mistakes) {
    testing::TempFolder folder;
    // Each mistake gets a fresh parent folder, and the base folder itself is not created here. If
    // it exists after the call, make_base made it before it refused the text.
    const std::filesystem::path dir = folder.path() / "base";
    const std::string text = with_mistake(mistake);
    auto made = make_base(text, map_source(mistake.files), dir);
    ASSERT_FALSE(made) << mistake.what << "\n" << text;
    EXPECT_EQ(made.error().line, mistake.expected_line)
        << mistake.what << ": " << made.error().message;
    EXPECT_NE(made.error().message.find(mistake.says), std::string::npos)
        << mistake.what << ": " << made.error().message;
    EXPECT_FALSE(platform::entry_exists(dir)) << mistake.what;
  }
  // The valid description itself is made.
  testing::TempFolder folder;
  // The control for the table: if kValid were refused too, the rows could fail for a reason other
  // than their mistake. Its [files] section is empty, so an empty source is enough.
  auto made = make_base(kValid, map_source({}), folder.path() / "base");
  ASSERT_TRUE(made) << made.error().line << ": " << made.error().message;
}

}  // namespace
}  // namespace qor
