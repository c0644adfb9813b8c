/*
 * Checks the date and clock built-ins by calling them on a FakeContext, with no program compiled.
 * A test sets the variables, parameters or clock it needs, then hands rows of name, arguments and
 * expected result to run_cases, or makes the calls itself where two results are compared. One day
 * count joins DA, DW and ANTIDA: 31 October 1990 is day 0 and earlier days are negative.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "fake_context.hpp"

namespace qor::test {
namespace {

// The text has Latin p inside Cyrillic words, as do the range message and several month names
// below; retyping it with the Cyrillic letter gives a different string.
constexpr std::string_view kNotNumber = " Нечисловое значение в аpифметической опеpации";

double da(FakeContext& context, double d, double m, double y) {
  return context.call("DA", {num(d), num(m), num(y)}).value().number();
}

// Arguments are rounded first: 0.5, 11.4 and 1990.4 become 1, 11 and 1990, which is day 1.
// Weekdays count from Sunday as 0 and agree with (day number + 3) modulo 7: day -33176 gives
// -33173, a multiple of 7, hence 0.
TEST(DatesBuiltins, DayNumbersAndWeekdays) {
  FakeContext context;
  run_cases(context, {
                         {"DA", {num(31), num(10), num(1990)}, is(0)},
                         {"DA", {num(1), num(11), num(1990)}, is(1)},
                         {"DA", {num(1), num(1), num(1900)}, is(-33176)},
                         {"DA", {num(1), num(1), num(2025)}, is(12481)},
                         {"DA", {num(15), num(3), num(2024)}, is(12189)},
                         {"DA", {num(0.5), num(11.4), num(1990.4)}, is(1)},
                         {"DA", {txt("1"), num(1), num(1990)}, fails(kNotNumber)},
                         {"DW", {num(31), num(10), num(1990)}, is(3)},
                         {"DW", {num(5), num(1), num(2025)}, is(0)},
                         {"DW", {num(4), num(1), num(2025)}, is(6)},
                         // Before day 0 the remainder still lies in 0..6.
                         {"DW", {num(30), num(10), num(1990)}, is(2)},
                         // A Sunday: the extra 29 February 1900 shifts the real Monday.
                         {"DW", {num(1), num(1), num(1900)}, is(0)},
                     });
  // Out-of-range parts roll into the neighbouring months and years.
  EXPECT_EQ(da(context, 1, 13, 2024), da(context, 1, 1, 2025));
  // Month 99 gives the same day as month 13, so it does not run on into later years.
  EXPECT_EQ(da(context, 1, 99, 2024), da(context, 1, 1, 2025));
  EXPECT_EQ(da(context, 0, 3, 2024), da(context, 1, 3, 2024) - 1);
  // Months below 1 count as January instead of rolling back into the year before.
  EXPECT_EQ(da(context, 1, 0, 2024), da(context, 1, 1, 2024));
  EXPECT_EQ(da(context, 1, -5, 2024), da(context, 1, 1, 2024));
  EXPECT_EQ(da(context, 1, 1, 1800), da(context, 1, 1, 1900));
  EXPECT_EQ(da(context, 32, 1, 2024), da(context, 1, 2, 2024));
  // February has 29 days in every year divisible by 4, 1900 included.
  EXPECT_EQ(da(context, 1, 3, 1900) - da(context, 28, 2, 1900), 2);
  EXPECT_EQ(da(context, 1, 3, 2023) - da(context, 28, 2, 2023), 1);
}

// The variables 31.9, 10.9 and 1990.9 are cut to 31, 10 and 1990, which is day 0; rounding them as
// passed arguments are would give 32 November 1991.
TEST(DatesBuiltins, WithoutArgumentsTheDateComesFromDcMcYc) {
  FakeContext context;
  context.variables = {
      {{U'D', U'C'}, num(31.9)}, {{U'M', U'C'}, num(10.9)}, {{U'Y', U'C'}, num(1990.9)}};
  // The variables are truncated, not rounded.
  run_cases(context, {{"DA", {}, is(0)}, {"DW", {}, is(3)}});
  context.variables[{U'M', U'C'}] = txt("10");
  run_cases(context, {{"DA", {}, fails(kNotNumber)}, {"DW", {}, fails(kNotNumber)}});
}

// The result packs a date as year * 100 + month + day / 100, so 15 March 2024 is 202403.15. Day
// -36000 lies 2824 days before 1 January 1900: the month stays 190001, the day becomes 1 - 2824 =
// -2823, and that adds -28.23.
TEST(DatesBuiltins, AntidaGivesTheDateOfADayNumber) {
  FakeContext context;
  // Rounding comes into the limits: 36000.4 still counts as 36000, while -36000.5 is already out.
  const std::string range = " Номеp дня выходит за гpаницы -36000..36000";
  run_cases(context, {
                         {"ANTIDA", {num(12189)}, is(202403.15)},
                         {"ANTIDA", {num(0)}, is(199010.31)},
                         {"ANTIDA", {num(1)}, is(199011.01)},
                         {"ANTIDA", {num(-33176)}, is(190001.01)},
                         {"ANTIDA", {num(36000)}, is(208905.24)},
                         {"ANTIDA", {num(36000.4)}, is(208905.24)},
                         // Before 1900 the day of January 1900 goes negative.
                         {"ANTIDA", {num(-36000)}, is(190001 - 28.23)},
                         {"ANTIDA", {num(-33177)}, is(190001.0)},
                         {"ANTIDA", {num(36001)}, fails(range)},
                         {"ANTIDA", {num(-36000.5)}, fails(range)},
                         {"ANTIDA", {txt("1")}, fails(kNotNumber)},
                     });
  // Leap days of the calendar.
  run_cases(context, {{"ANTIDA", {num(da(context, 29, 2, 2024))}, is(202402.29)},
                      {"ANTIDA", {num(da(context, 29, 2, 1900))}, is(190002.29)},
                      {"ANTIDA", {num(da(context, 31, 12, 2023))}, is(202312.31)}});
}

// Only the month is held to a range, 1 to 12 after rounding, so 12.4 passes as December. The day
// is rounded and written as it stands, even 40 May.
TEST(DatesBuiltins, DtWritesTheDateInWords) {
  FakeContext context;
  context.variables = {{{U'Y', U'R'}, num(2024)}};
  run_cases(context, {
                         {"DT", {num(5), num(1)}, is("5 янваpя 2024 г.")},
                         {"DT", {num(31), num(2)}, is("31 февpаля 2024 г.")},
                         {"DT", {num(1.5), num(12.4)}, is("2 декабpя 2024 г.")},
                         {"DT", {num(40), num(5)}, is("40 мая 2024 г.")},
                         {"DT", {num(1), num(13)}, fails(" Номеp месяца больше 12")},
                         {"DT", {num(1), num(0)}, fails(" Номеp месяца меньше 1")},
                         {"DT", {txt("1"), num(1)}, fails(kNotNumber)},
                         {"DT", {num(1)}, fails(kNotNumber)},
                     });
  // A text in the year variable does not fail the call; the year is written as 0.
  context.variables[{U'Y', U'R'}] = txt("2024");
  run_cases(context, {{"DT", {num(1), num(3)}, is("1 маpта 0 г.")}});
}

// The rounded second argument of SF picks the result: 99 the date line, 98 the parameter $$TISIG
// (97.6 rounds to it), while 5 yields 0.
TEST(DatesBuiltins, FixedClockStandsAtMidnight) {
  FakeContext context;
  context.run_clock = ServerClock::fixed({2025, 1, 5});
  context.params = {{"$$TISIG", "sig-1"}};
  run_cases(context, {
                         {"TM", {}, is("00:00:00")},
                         {"SF", {num(0), num(99)}, is("Sun, 05 Jan 2025 00:00:00")},
                         {"SF", {num(7), num(97.6)}, is("sig-1")},
                         {"SF", {num(0), num(5)}, is(0)},
                         {"SF", {txt("x"), num(5)}, fails(kNotNumber)},
                         {"SF", {num(0), txt("99")}, fails(kNotNumber)},
                     });
  // Without the parameter the same code gives one blank, not an error.
  context.params.clear();
  run_cases(context, {{"SF", {num(0), num(98)}, is(" ")}});

  // The signature is digits only and the same for the same moment.
  CallResult signature = context.call("SF", {num(0), num(9)});
  ASSERT_TRUE(signature.has_value() && signature->is_text());
  EXPECT_TRUE(std::regex_match(std::string(signature->text()), std::regex("[0-9]+")));
  EXPECT_EQ(context.call("SF", {num(0), num(9)}), signature);
  context.run_clock = ServerClock::fixed({2025, 1, 6});
  EXPECT_NE(context.call("SF", {num(0), num(9)}), signature);
}

TEST(DatesBuiltins, DateFileClockStandsAtMidnight) {
  std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "dates_test_clock";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "DATE.TXT") << "2024-03-05\r\n";
  FakeContext context;
  context.run_clock = ServerClock::date_file(dir / "DATE.TXT");
  run_cases(context, {{"TM", {}, is("00:00:00")},
                      {"SF", {num(0), num(99)}, is("Tue, 05 Mar 2024 00:00:00")}});
  // The folder has to outlast the cases above, because the clock takes its date from the file in
  // it.
  std::filesystem::remove_all(dir);
}

// A context whose run_clock is left unset must behave like one with the system clock. The time
// moves on between calls, so only the form of the texts is checked.
TEST(DatesBuiltins, SystemClockGivesTheTimeOfDay) {
  FakeContext with_clock;
  with_clock.run_clock = ServerClock::system();
  FakeContext without_clock;
  for (FakeContext* context : {&with_clock, &without_clock}) {
    CallResult time = context->call("TM");
    ASSERT_TRUE(time.has_value());
    EXPECT_TRUE(std::regex_match(std::string(time->text()),
                                 std::regex("([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]")))
        << time->text();
    CallResult english = context->call("SF", {num(0), num(99)});
    ASSERT_TRUE(english.has_value());
    EXPECT_TRUE(std::regex_match(std::string(english->text()),
                                 std::regex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                            "[0-9]{2}:[0-9]{2}:[0-9]{2}")))
        << english->text();
  }
}

}  // namespace
}  // namespace qor::test
