/*
 * Runs the numeric and text built-ins through FakeContext::call and compares each outcome with an
 * expected value or error text. Most tests are tables given to run_cases; results that need a
 * tolerance, a sign or a text handle are checked separately after the call. One context usually
 * serves a whole test, so a mode flag set between two tables stays on for the later ones. The last
 * test uses a context with its own work meter, to see that a long recoding can be ended part-way.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fake_context.hpp"
#include "shared/text/number_words.hpp"

namespace qor::test {
namespace {

// Compared exactly, including the leading blanks and the Latin "p" inside some of the Cyrillic
// words.
constexpr std::string_view kUnexpected = "Неожиданный символ";
constexpr std::string_view kNotNumber = " Нечисловое значение в аpифметической опеpации";
constexpr std::string_view kNotText = " Это выpажение должно выдавать стpоку, а не число";
constexpr std::string_view kNegativeRoot = "Коpень из отpицательного числа";
constexpr std::string_view kCharCode = " Код символа вне диапазона 0..255";
constexpr std::string_view kPosition = "Указанная позиция вне пpеделов стpоки";
constexpr std::string_view kRu = "[ru] не поддерживается";
constexpr std::string_view kIntConversion = "Ошибка пpеобpазования к целому ( число > 2147483647 )";

// Values are compared with no tolerance, so RAD and DGR are expected as products with the same
// 15-digit constants; a factor computed from pi could differ in the last bits. FCOS without
// arguments gives the not-a-number text, so its missing argument is noticed when the value is
// read, not by the count check.
TEST(NumbersBuiltins, MathematicalFunctions) {
  FakeContext context;
  run_cases(context, {
                         {"ABS", {num(-2)}, is(2)},
                         {"ABS", {num(-3000000000.0)}, is(3000000000.0)},
                         {"ABS", {txt("-2")}, fails(kNotNumber)},
                         {"ARCTAN", {num(1)}, is(std::atan(1.0))},
                         {"FSIN", {num(0)}, is(0)},
                         {"FCOS", {num(0)}, is(1)},
                         {"FCOS", {}, fails(kNotNumber)},
                         {"SQRT", {num(6.25)}, is(2.5)},
                         {"SQRT", {num(-1e-300)}, fails(kNegativeRoot)},
                         {"SQRT", {txt("4")}, fails(kNotNumber)},
                         {"RAD", {num(180)}, is(180 * 0.0174532925199433)},
                         {"DGR", {num(2)}, is(2 * 57.2957795130823)},
                     });
  // Only values below zero are refused, so negative zero passes and keeps its sign. The sign needs
  // its own check because -0.0 equals 0.
  CallResult root = context.call("SQRT", {num(-0.0)});
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(root->number() == 0 && std::signbit(root->number()));
}

// Halves round away from zero for RO, INTSN and INTERNAL, while TR cuts towards zero. The integer
// limit is symmetric: 2147483647 passes, but -2147483648 is refused although it would fit 32 bits.
// CE gives the fraction in hundredths with the number's sign, so -1.25 gives -25. VL accepts a
// leading blank but hands "7 " back as text because of the trailing one.
TEST(NumbersBuiltins, RoundingAndIntegerTexts) {
  FakeContext context;
  run_cases(context, {
                         {"RO", {num(2.5)}, is(3)},
                         {"RO", {num(-2.5)}, is(-3)},
                         {"RO", {num(2.4999)}, is(2)},
                         {"RO", {num(2147483647)}, is(2147483647)},
                         {"RO", {num(3000000000.0)}, fails(kIntConversion)},
                         {"RO", {num(-2147483648.0)}, fails(kIntConversion)},
                         {"TR", {num(-2.7)}, is(-2)},
                         {"TR", {num(2.7)}, is(2)},
                         {"TR", {num(2147483648.0)}, fails(kIntConversion)},
                         {"CE", {num(-1.25)}, is(-25)},
                         {"CE", {num(7)}, is(0)},
                         {"CE", {num(3e9)}, fails(kIntConversion)},
                         {"INTSN", {num(-0.4)}, is("0")},
                         {"INTSN", {num(-2.5)}, is("-3")},
                         {"INTSN", {num(1234.5)}, is("1235")},
                         {"INTSN", {num(-3e9)}, fails(kIntConversion)},
                         {"INTERNAL", {txt("x y")}, is("x y")},
                         {"INTERNAL", {num(2.5)}, is("3")},
                         {"INTERNAL", {num(3e9)}, fails(kIntConversion)},
                         {"INTERNAL", {}, fails(kUnexpected)},
                         {"TYPE", {txt("")}, is(1)},
                         {"TYPE", {num(5)}, is(0)},
                         {"VL", {txt("12.5")}, is(12.5)},
                         {"VL", {txt("-1e2")}, is(-100)},
                         {"VL", {txt("")}, is(0)},
                         {"VL", {txt(" 7")}, is(7)},
                         {"VL", {txt("7 ")}, is("7 ")},
                         {"VL", {txt("abc")}, is("abc")},
                         {"VL", {num(5)}, fails(kNotText)},
                     });
  // The zero from cutting -0.5 must be positive, which the tables cannot show because they compare
  // with ==.
  CallResult truncated = context.call("TR", {num(-0.5)});
  ASSERT_TRUE(truncated.has_value());
  EXPECT_FALSE(std::signbit(truncated->number()));
  CallResult ce = context.call("CE", {num(12.345)});
  ASSERT_TRUE(ce.has_value());
  // 12.345 has no exact binary form, so its fraction times 100 is only close to 34.5.
  EXPECT_NEAR(ce->number(), 34.5, 1e-9);
}

TEST(NumbersBuiltins, SnFollowsTheDigitModesOfTheRun) {
  FakeContext context;
  // The width is capped at 30, so asking for 40 or for 2147483647 gives a text of this length.
  const std::string thirty(30, ' ');
  // Without the cents mode the third argument has no effect: 1234.5 with 2 decimals still prints
  // as 1235. A number too wide for its field becomes asterisks, one for each position, and a
  // negative width gives an empty text.
  run_cases(context, {
                         {"SN", {num(1234.5), num(10), num(2)}, is("      1235")},
                         {"SN", {num(5), num(40), num(0)}, is(thirty)},
                         {"SN", {num(5), num(2147483647.0), num(2147483647.0)}, is(thirty)},
                         {"SN", {num(123), num(2), num(0)}, is("**")},
                         {"SN", {num(5), num(-3), num(-1)}, is("")},
                         {"SN", {num(5), txt("10"), num(0)}, fails(kNotNumber)},
                         {"SN", {num(5), num(10)}, fails(kNotNumber)},
                         {"SN", {txt("5"), num(10), num(0)}, fails(kNotNumber)},
                         {"SN", {}, fails(kNotNumber)},
                     });
  context.cents = true;
  run_cases(context, {{"SN", {num(1234.5), num(10), num(2)}, is("   1234.50")},
                      {"SN", {num(1234.5), num(10), num(-2)}, is("      1235")}});
  // Cents stay on from the step above. The sign and separators count towards the width:
  // "-1,237,617.75" just fits 13, while 12.4 rounds to 12 and gives twelve asterisks. 999.995
  // rounds up into a new digit group.
  context.comma = true;
  run_cases(context, {{"SN", {num(1234.5), num(10), num(2)}, is("  1,234.50")},
                      {"SN", {num(-1237617.75), num(13), num(2)}, is("-1,237,617.75")},
                      {"SN", {num(-1237617.75), num(12.4), num(2)}, is("************")},
                      {"SN", {num(999.995), num(13), num(2)}, is("     1,000.00")}});
}

TEST(NumbersBuiltins, WnAddsTenCharactersOfTheSuffix) {
  FakeContext context;
  // Taken from the words function itself, so this test checks only how the suffix is joined, not
  // the wording of the number.
  const std::string five = number_in_words(5, true);
  // The suffix is cut by characters, not bytes: "руб. 00 коп." keeps its first ten, "руб. 00 ко".
  // A number as suffix is rounded to an integer first, 12.6 to "13".
  run_cases(context, {
                         {"WN", {num(5), txt("руб. 00 коп.")}, is(five + "руб. 00 ко")},
                         {"WN", {num(5), num(12.6)}, is(five + "13")},
                         {"WN", {num(5)}, is(five)},
                         {"WN", {txt("5")}, fails(kNotNumber)},
                     });
}

// Positions start at 1 and count characters, so Cyrillic letters count once each. CH and HC use
// Cp866 codes. CP rounds its numbers, 1.5 and 0.6 giving one character from position 2; a start
// before the text uses up part of the length, so start 0 with length 2 leaves only "a". When
// several arguments of CP are wrong, the text is reported first. STRIP never gives an empty text:
// with nothing left, or a number, it gives one blank.
TEST(TextsBuiltins, CharactersAndSubstrings) {
  FakeContext context;
  run_cases(context, {
                         {"LENGTH", {txt("абв d")}, is(5)},
                         {"LENGTH", {num(1)}, fails(kNotText)},
                         {"CH", {num(65)}, is("A")},
                         {"CH", {num(0x80)}, is("А")},
                         {"CH", {num(0xE0)}, is("р")},
                         {"CH", {num(255.4)}, is("\u00A0")},
                         {"CH", {num(256)}, fails(kCharCode)},
                         {"CH", {num(-1)}, fails(kCharCode)},
                         {"HC", {txt("abc"), num(3)}, is(99)},
                         {"HC", {txt("Аб"), num(2)}, is(0xA1)},
                         {"HC", {txt("abc"), num(0)}, fails(kPosition)},
                         {"HC", {txt("abc"), num(3.5)}, fails(kPosition)},
                         {"HC", {txt(""), num(1)}, fails(kPosition)},
                         {"HC", {num(1), num(1)}, fails(kNotText)},
                         {"CP", {txt("abcdef"), num(2), num(3)}, is("bcd")},
                         {"CP", {txt("abc"), num(0), num(2)}, is("a")},
                         {"CP", {txt("abc"), num(5), num(1)}, is("")},
                         {"CP", {txt("абв"), num(1.5), num(0.6)}, is("б")},
                         {"CP", {txt("abc"), num(-5e9), num(9e9)}, is("")},
                         {"CP", {txt("abc"), txt("1"), num(1)}, fails(kNotNumber)},
                         {"CP", {txt("abc"), num(1), txt("1")}, fails(kNotNumber)},
                         {"CP", {num(1), num(1), num(1)}, fails(kNotText)},
                         {"CP", {num(1), txt("1"), num(1)}, fails(kNotText)},
                         {"CP", {txt("abcdefghijkl"), num(3), num(8)}, is("cdefghij")},
                         {"CP", {txt("abcЖdefgh"), num(3), num(3)}, is("cЖd")},
                         {"PS", {txt(""), txt("abc")}, is(0)},
                         {"PS", {txt("вг"), txt("абвг")}, is(3)},
                         {"PS", {txt("x"), txt("abc")}, is(0)},
                         {"PS", {txt("a"), num(1)}, fails(kNotText)},
                         {"STRIP", {txt("  a b  ")}, is("a b")},
                         {"STRIP", {txt("   ")}, is(" ")},
                         {"STRIP", {txt("")}, is(" ")},
                         {"STRIP", {num(5)}, is(" ")},
                         {"CRC", {txt(" a b ")}, is("0a0b0")},
                         {"CRC", {num(1)}, fails(kNotText)},
                         {"RU", {txt("x")}, fails(kRu)},
                     });
}

// A short text is held in the value itself, a longer one in a block that the result shares.
TEST(TextsBuiltins, WholeResultsKeepTheArgumentsText) {
  FakeContext context;
  for (const ExprValue& text : {txt("abc"), txt("abc, longer than a value holds in place")}) {
    // Each call is chosen to leave its argument unchanged: CP asks for more than the text holds,
    // STRIP finds no outer blanks, and VL cannot read it as a number.
    for (auto [name, args] : std::vector<std::pair<std::string_view, std::vector<ExprValue>>>{
             {"CP", {text, num(1), num(100)}},
             {"STRIP", {text}},
             {"VL", {text}},
             {"INTERNAL", {text}}}) {
      CallResult r = context.call(name, args);
      ASSERT_TRUE(r.has_value()) << name;
      // Compares the handles and not just the characters, since equal characters alone would not
      // show that the argument's text was kept.
      EXPECT_EQ(r->text_handle(), text.text_handle()) << name << " " << text.text();
    }
  }
}

TEST(TextsBuiltins, CodePageRecoding) {
  FakeContext context;
  // "А" is Cp866 0x80 and Windows-1251 0xC0, which reads back as the Cp866 character "└".
  run_cases(context, {
                         {"WIN", {txt("А")}, is("└")},
                         {"DOS", {txt("└")}, is("А")},
                         {"WIN", {txt("abc")}, is("abc")},
                         {"WIN", {num(1)}, fails(kNotText)},
                         {"DOS", {num(1)}, fails(kNotText)},
                     });
  // The recoded text is fed back through DOS rather than spelled out, which checks that the two
  // functions undo each other for mixed Cyrillic, Latin and punctuation.
  CallResult there = context.call("WIN", {txt("Пpивет, мир")});
  ASSERT_TRUE(there.has_value());
  run_cases(context, {{"DOS", {*there}, is("Пpивет, мир")}});
}

// A run whose meter looks up every 4096 units, as a run's does, and says the run ends at its
// `ends_at`-th look-up (never with 0).
class MeteredContext : public FakeContext {
 public:
  // The count is raised before it is compared, so the first look-up is number 1 and 0 never
  // matches.
  explicit MeteredContext(int ends_at) : ends_at_(ends_at) {}
  WorkMeter& work_meter() override { return meter_; }
  int look_ups = 0;

 private:
  // Static because the meter takes a plain function and an untyped pointer, through which the
  // context is recovered. True lets the run go on, false ends it.
  static bool look_up(void* self) {
    auto& context = *static_cast<MeteredContext*>(self);
    return ++context.look_ups != context.ends_at_;
  }
  int ends_at_;
  // Holds a pointer to this context, so a copied context would carry a meter that still counts in
  // the original.
  WorkMeter meter_{&look_up, this, 4096};
};

// A long text is re-coded a piece at a time, each charged to the run: its meter looks up inside
// the step (the call frame looks up once before it), and a run that has to end gives up there.
TEST(TextsBuiltins, LongRecodingsLookUpAsTheyGo) {
  // Fills at least 4 MiB, counted in bytes, which is far more than one 4096-unit interval of the
  // meter.
  std::string text;
  while (text.size() < (std::size_t{4} << 20)) text += "Пpивет, мир ";
  for (const std::string_view name : {"DOS", "WIN"}) {
    SCOPED_TRACE(name);
    // The unmetered run supplies the reference, so the metered one must give the same text however
    // it is split into pieces.
    FakeContext plain;
    const CallResult whole = plain.call(name, {txt(text)});
    ASSERT_TRUE(whole.has_value());
    MeteredContext running(0);
    EXPECT_EQ(running.call(name, {txt(text)}), whole);
    EXPECT_GT(running.look_ups, 8);
    // Look-up 1 belongs to the call frame, so ending at 2 stops the run inside the recoding
    // itself. The result must then be an error and not a partly recoded text, and the count of
    // exactly 2 shows that no further piece was tried.
    MeteredContext stopping(2);
    EXPECT_EQ(stopping.call(name, {txt(text)}), CallResult(std::unexpected(std::string())));
    EXPECT_EQ(stopping.look_ups, 2);
  }
}

}  // namespace
}  // namespace qor::test
