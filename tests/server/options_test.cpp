/*
 * Feeds command lines, as vectors of words, to the server's option parser and checks either the
 * exact refusal message or the resulting settings. Refusals call the parser directly from one
 * table of cases. Accepted lines go through a helper that reports an unexpected refusal and lets
 * the test go on with default settings. The last test reads the README from disk and compares its
 * option table with the parser's own list in both directions, so the document and the parser have
 * to change together.
 */
#include "server/options.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/file_text.hpp"

namespace qor {
namespace {

using Args = std::vector<std::string>;

// Written out here instead of being taken from server_usage(), so a change of the usage text fails
// the refusal cases until this copy is changed too. The adjacent literals join into a single line.
// It does not name every option: --mem-trim, for one, is parsed but not listed.
const std::string kUsage =
    "Использование: qor-server <datadir> <boxdir> [--servername S] [--date YYYY-MM-DD] "
    "[--factmonths m1 m2] [--once] [--log <каталог|файл>] [--idle-exit-min N] "
    "[--no-base-image]";

// The first two words are the directories, so options under test have to follow them.
// with_dirs({"--once"}) gives D, B, --once. The cases with too few directories do not use this
// helper.
Args with_dirs(Args options) {
  Args args{"D", "B"};
  args.insert(args.end(), options.begin(), options.end());
  return args;
}

// For command lines that should be accepted. The message after << is evaluated only when the check
// fails, so error() is not asked of a successful result. After a failure the default options are
// returned, and the caller's own checks still run.
ServerOptions parsed(const Args& args) {
  auto options = parse_server_options(args);
  EXPECT_TRUE(options.has_value()) << options.error();
  return options.value_or(ServerOptions{});
}

TEST(ServerOptions, RefusedCommandLinesGiveTheirMessage) {
  struct Case {
    // The words after the program name, which is not among them: an empty list is already the case
    // of both directories missing.
    Args args;
    std::string message;
  };
  // Unreadable numbers are echoed as typed, while numbers that read well but break the range are
  // echoed as parsed, with the range added: "+03" "13" is reported as 3 13. The doubled space in
  // "3  5" is the separator plus the argument's own leading space. 18446744073709551616 is 2^64,
  // one more than 64 bits hold. 0.0001 KB is about 0.1 byte, hence under the one-byte minimum.
  // 2024 is a leap year and 2023 is not, so February 30 and February 29 are refused respectively.
  const std::vector<Case> cases = {
      {{}, kUsage},
      {{"D"}, kUsage},
      {with_dirs({"--ONCE"}), "Неизвестный аргумент: --ONCE\n" + kUsage},
      {with_dirs({"--once", "extra"}), "Неизвестный аргумент: extra\n" + kUsage},
      {with_dirs({"--log=x"}), "Неизвестный аргумент: --log=x\n" + kUsage},
      // The first refusal ends the parse: the later missing value is never looked at.
      {with_dirs({"-once", "--log"}), "Неизвестный аргумент: -once\n" + kUsage},
      {with_dirs({"--log"}), "Нет значения для --log"},
      {with_dirs({"--servername"}), "Нет значения для --servername"},
      {with_dirs({"--date-file"}), "Нет значения для --date-file"},
      {with_dirs({"--idle-exit-min"}), "Нет значения для --idle-exit-min"},
      {with_dirs({"--factmonths"}), "Нет значения для --factmonths"},
      {with_dirs({"--factmonths", "3"}), "Нет значения для --factmonths"},
      {with_dirs({"--factmonths", "3", "x"}), "Неправильное значение --factmonths: 3 x"},
      {with_dirs({"--factmonths", "-3", "5"}), "Неправильное значение --factmonths: -3 5"},
      {with_dirs({"--factmonths", "++3", "5"}), "Неправильное значение --factmonths: ++3 5"},
      {with_dirs({"--factmonths", "3", " 5"}), "Неправильное значение --factmonths: 3  5"},
      {with_dirs({"--factmonths", "1", "18446744073709551616"}),
       "Неправильное значение --factmonths: 1 18446744073709551616"},
      {with_dirs({"--factmonths", "5", "3"}),
       "Неправильное значение --factmonths: 5 3 (нужно m1 m2, 1..12, m2 >= m1)"},
      {with_dirs({"--factmonths", "0", "4"}),
       "Неправильное значение --factmonths: 0 4 (нужно m1 m2, 1..12, m2 >= m1)"},
      {with_dirs({"--factmonths", "+03", "13"}),
       "Неправильное значение --factmonths: 3 13 (нужно m1 m2, 1..12, m2 >= m1)"},
      {with_dirs({"--idle-exit-min", "0"}), "Неправильное значение --idle-exit-min: 0"},
      {with_dirs({"--mem-trim", "-1"}), "Неправильное значение --mem-trim: -1"},
      {with_dirs({"--loop-freeze", "1e999"}), "Неправильное значение --loop-freeze: 1e999"},
      {with_dirs({"--loop-freeze", ""}), "Неправильное значение --loop-freeze: "},
      {with_dirs({"--loop-freeze", " 1"}), "Неправильное значение --loop-freeze:  1"},
      {with_dirs({"--loop-freeze", "inf"}), "Неправильное значение --loop-freeze: inf"},
      {with_dirs({"--loop-freeze", "nan"}), "Неправильное значение --loop-freeze: nan"},
      {with_dirs({"--loop-freeze", "0x10"}), "Неправильное значение --loop-freeze: 0x10"},
      {with_dirs({"--loop-freeze", "1e"}), "Неправильное значение --loop-freeze: 1e"},
      {with_dirs({"--loop-freeze", "."}), "Неправильное значение --loop-freeze: ."},
      {with_dirs({"--date", "2024-02-30"}),
       "Неправильное значение --date: 2024-02-30 (нужно YYYY-MM-DD)"},
      {with_dirs({"--date", "2023-02-29"}),
       "Неправильное значение --date: 2023-02-29 (нужно YYYY-MM-DD)"},
      {with_dirs({"--date", "2024-2-03"}),
       "Неправильное значение --date: 2024-2-03 (нужно YYYY-MM-DD)"},
      {with_dirs({"--date", "2024-02-03 "}),
       "Неправильное значение --date: 2024-02-03  (нужно YYYY-MM-DD)"},
      {with_dirs({"--date", "+024-02-03"}),
       "Неправильное значение --date: +024-02-03 (нужно YYYY-MM-DD)"},
      {with_dirs({"--program-seconds"}), "Нет значения для --program-seconds"},
      {with_dirs({"--program-seconds", "0"}), "Неправильное значение --program-seconds: 0"},
      {with_dirs({"--request-seconds"}), "Нет значения для --request-seconds"},
      {with_dirs({"--request-seconds", "-1"}), "Неправильное значение --request-seconds: -1"},
      {with_dirs({"--program-answer-kb", "-5"}), "Неправильное значение --program-answer-kb: -5"},
      {with_dirs({"--program-files-kb", "x"}), "Неправильное значение --program-files-kb: x"},
      // Counts are whole; kilobytes may be a fraction, but not less than a byte.
      {with_dirs({"--program-additions", "2.5"}), "Неправильное значение --program-additions: 2.5"},
      {with_dirs({"--cache-entries", "0.5"}), "Неправильное значение --cache-entries: 0.5"},
      {with_dirs({"--cache-kb", "0.0001"}), "Неправильное значение --cache-kb: 0.0001"},
      {with_dirs({"--cache-kb"}), "Нет значения для --cache-kb"},
      // No reserve of nothing: the default is kept by leaving the option out.
      {with_dirs({"--disk-reserve-mb", "0"}), "Неправильное значение --disk-reserve-mb: 0"},
      {with_dirs({"--disk-reserve-mb"}), "Нет значения для --disk-reserve-mb"},
      {with_dirs({"--log-day-mb", "0"}), "Неправильное значение --log-day-mb: 0"},
      {with_dirs({"--log-day-mb"}), "Нет значения для --log-day-mb"},
      {with_dirs({"--marker-folders", "2.5"}), "Неправильное значение --marker-folders: 2.5"},
      {with_dirs({"--marker-folders", "0"}), "Неправильное значение --marker-folders: 0"},
      {with_dirs({"--marker-folders"}), "Нет значения для --marker-folders"},
  };
  for (const Case& c : cases) {
    const auto result = parse_server_options(c.args);
    // Has to stop the test here, because error() below may be read only from a refusal. The
    // printed arguments tell which row failed.
    ASSERT_FALSE(result.has_value()) << ::testing::PrintToString(c.args);
    // Compared whole, so wording, spacing and the place of the usage text are all fixed by the
    // table.
    EXPECT_EQ(result.error(), c.message) << ::testing::PrintToString(c.args);
  }
  // Pins the number itself, which scripts that start the server can see.
  EXPECT_EQ(kCommandLineExitCode, 1);
}

TEST(ServerOptions, DefaultsWithTheTwoDirectoriesOnly) {
  const ServerOptions options = parsed({"/data", "/box"});
  EXPECT_EQ(options.datadir, "/data");
  EXPECT_EQ(options.boxdir, "/box");
  EXPECT_FALSE(options.idle_exit_min || options.loop_freeze || options.mem_trim);
  // An optional member in a condition tells whether it holds a value, so this checks that the
  // options were left unset, not that they are empty strings.
  EXPECT_FALSE(options.servername || options.log || options.factmonths);
  EXPECT_FALSE(options.once || options.no_base_image);
  EXPECT_EQ(options.clock.kind(), ServerClock::Kind::kSystem);
}

TEST(ServerOptions, DirectoriesAreTakenAsWrittenWithoutTrailingQuotes) {
  // On Windows a quoted argument ending in a backslash, such as "C:\data\", reaches the program
  // with a literal quote at its end. The second word loses both of its quotes and still counts as
  // the box directory; the third, being past the directories, is the flag.
  const ServerOptions options = parsed({"C:\\data\"", "--once\"\"", "--once"});
  EXPECT_EQ(options.datadir, "C:\\data");
  EXPECT_EQ(options.boxdir, "--once");  // a directory, whatever it looks like
  EXPECT_TRUE(options.once);
}

TEST(ServerOptions, ValuesAreTakenWhateverTheyLookLike) {
  // An option that needs a value takes the next word without looking at it. Here --log consumes
  // --once and --servername consumes --date, so neither of those acts as an option: once stays
  // false and the clock stays the system one.
  const ServerOptions options = parsed(with_dirs({"--log", "--once", "--servername", "--date"}));
  EXPECT_EQ(options.log, std::filesystem::path("--once"));
  EXPECT_FALSE(options.once);
  EXPECT_EQ(options.servername, "--date");
  EXPECT_EQ(options.clock.kind(), ServerClock::Kind::kSystem);
}

TEST(ServerOptions, NumbersAreUsedUnchanged) {
  struct Case {
    std::string text;
    double value;
  };
  // Covers a leading plus, an exponent in either case, and a point with no digits on one side. The
  // comparison below is exact, with no tolerance.
  const std::vector<Case> cases = {
      {"0.5", 0.5}, {"+1.5e1", 15.0}, {".25", 0.25}, {"3.", 3.0}, {"2E-1", 0.2}, {"7", 7.0},
  };
  for (const Case& c : cases) {
    // One text goes to three options in a single parse, so all three must read numbers alike and
    // store them without converting units.
    const ServerOptions options = parsed(
        with_dirs({"--idle-exit-min", c.text, "--mem-trim", c.text, "--loop-freeze", c.text}));
    EXPECT_EQ(options.idle_exit_min, c.value) << c.text;
    EXPECT_EQ(options.mem_trim, c.value) << c.text;
    EXPECT_EQ(options.loop_freeze, c.value) << c.text;
  }
}

TEST(ServerOptions, FactMonthsSetTheirRange) {
  const ServerOptions options = parsed(with_dirs({"--factmonths", "+3", "12"}));
  ASSERT_TRUE(options.factmonths);
  // The index is zero-based while months count from 1: "+3" to "12" sets indexes 2 to 11 and
  // leaves 0 and 1 false.
  for (std::size_t m = 0; m < 12; ++m) EXPECT_EQ((*options.factmonths)[m], m >= 2) << m;

  // Equal ends are a valid range of one month, here index 0.
  const ServerOptions single = parsed(with_dirs({"--factmonths", "1", "1"}));
  ASSERT_TRUE(single.factmonths);
  EXPECT_EQ(std::count(single.factmonths->begin(), single.factmonths->end(), true), 1);
  EXPECT_TRUE((*single.factmonths)[0]);
}

TEST(ServerOptions, LaterOptionsReplaceEarlierOnes) {
  // --date and --date-file set the same clock, so the later one decides its kind. A repeated
  // --factmonths replaces the range instead of adding to it: 1..12 followed by 4..4 leaves one
  // month, not twelve.
  const ServerOptions file_wins =
      parsed(with_dirs({"--date", "2024-02-29", "--date-file", "d.txt", "--servername", "a",
                        "--servername", "b", "--factmonths", "1", "12", "--factmonths", "4", "4"}));
  EXPECT_EQ(file_wins.clock.kind(), ServerClock::Kind::kDateFile);
  EXPECT_EQ(file_wins.clock.path(), "d.txt");
  // Parsing alone leaves the date-file clock with no date.
  EXPECT_FALSE(file_wins.clock.last_good_date());
  EXPECT_EQ(file_wins.servername, "b");
  ASSERT_TRUE(file_wins.factmonths);
  EXPECT_EQ(std::count(file_wins.factmonths->begin(), file_wins.factmonths->end(), true), 1);

  const ServerOptions date_wins =
      parsed(with_dirs({"--date-file", "d.txt", "--date", "2024-02-29"}));
  // Checked first because fixed_date() is meant for a clock of the fixed kind.
  ASSERT_EQ(date_wins.clock.kind(), ServerClock::Kind::kFixed);
  EXPECT_EQ(date_wins.clock.fixed_date(), (YearMonthDay{2024, 2, 29}));
}

// Sizes are given in KB or MB and kept in bytes, with 1024 as the step. The last check expects a
// huge bound to end up above 2^61: 1e300 KB cannot fit in 64 bits, so a plain conversion to an
// integer would not do.
TEST(ServerOptions, BoundsOfProgramsAndOfTheCache) {
  const ServerOptions defaults = parsed({"/data", "/box"});
  EXPECT_EQ(defaults.program_limits.seconds, 60.0);
  EXPECT_EQ(defaults.program_limits.disk_reserve, 0u);  // each disk's own default
  EXPECT_EQ(defaults.program_limits.store_bytes, std::uint64_t{1} << 30);
  EXPECT_EQ(defaults.program_limits.file_size, std::uint64_t{256} << 20);
  EXPECT_FALSE(defaults.bound_forms);
  EXPECT_EQ(defaults.log_day_bytes, std::uint64_t{256} << 20);
  // Half a megabyte is 512 * 1024 = 524288 bytes.
  EXPECT_EQ(parsed(with_dirs({"--log-day-mb", "0.5"})).log_day_bytes, std::uint64_t{512} << 10);
  // The fractions come out as whole bytes: 0.5 KB is 512, 1.5 MB is 1536 * 1024, and 0.25 MB is
  // 256 * 1024. "1e1" KB is 10 * 1024 = 10240. Counts such as "+30" and "7" are not scaled.
  const ServerOptions options = parsed(with_dirs(
      {"--program-seconds", "0.5", "--program-answer-kb", "2", "--program-files-kb", "0.5",
       "--program-additions", "+30", "--disk-reserve-mb", "1.5", "--bound-forms", "--cache-entries",
       "7", "--cache-kb", "1e1", "--store-memory-mb", "64", "--program-file-mb", "0.25"}));
  EXPECT_EQ(options.program_limits.store_bytes, std::uint64_t{64} << 20);
  EXPECT_EQ(options.program_limits.file_size, std::uint64_t{256} << 10);
  EXPECT_EQ(options.program_limits.seconds, 0.5);
  EXPECT_EQ(options.program_limits.answer_bytes, 2048u);
  EXPECT_EQ(options.program_limits.file_bytes, 512u);
  EXPECT_EQ(options.program_limits.additions, 30u);
  EXPECT_EQ(options.program_limits.disk_reserve, 1536u * 1024);
  EXPECT_TRUE(options.bound_forms);
  EXPECT_EQ(options.cache_bounds.entries, 7u);
  EXPECT_EQ(options.cache_bounds.bytes, 10240u);
  // Left out, the dispatcher's own bound of the update markers stands.
  EXPECT_FALSE(defaults.marker_folders);
  EXPECT_FALSE(defaults.request_seconds);  // the dispatcher's ten minutes
  EXPECT_EQ(parsed(with_dirs({"--request-seconds", "1.5"})).request_seconds, 1.5);
  EXPECT_EQ(parsed(with_dirs({"--marker-folders", "+500"})).marker_folders, 500u);
  // A bound too large for the machine is as good as none, and taken.
  EXPECT_GT(parsed(with_dirs({"--program-answer-kb", "1e300"})).program_limits.answer_bytes,
            std::uint64_t{1} << 61);
}

TEST(ServerOptions, FlagsAndCopy) {
  const ServerOptions options = parsed(with_dirs({"--no-base-image", "--once", "--log", "/l"}));
  EXPECT_TRUE(options.no_base_image);
  EXPECT_TRUE(options.once);
  // The copy must be independent: clearing its log and changing its directory may not show in the
  // original.
  ServerOptions copy = clone_server_options(options);
  copy.log.reset();
  copy.datadir = "/other";
  EXPECT_EQ(options.log, std::filesystem::path("/l"));
  EXPECT_EQ(options.datadir, "D");
}

// The rows of the README's table of options: each row's first cell, the option and the names of
// its values, as words.
std::vector<std::vector<std::string>> readme_option_rows(const std::string& readme) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(readme);
  std::string line;
  bool in_table = false;
  while (std::getline(lines, line)) {
    // Must match to the character. If the header is reworded, no rows are collected and the
    // caller's check for an empty result fails.
    if (line == "| option | default | meaning |") {
      in_table = true;
      continue;
    }
    if (!in_table) continue;
    // The first line that does not begin with a bar ends the table, so later tables in the README
    // are not read.
    if (!line.starts_with("|")) break;
    if (line.starts_with("|---")) continue;
    const std::size_t open = line.find('`');
    // With no backtick in the line, open is npos and open + 1 wraps to 0; this search then finds
    // nothing either, and the check below reports the row.
    const std::size_t close = line.find('`', open + 1);
    if (open == std::string::npos || close == std::string::npos) {
      ADD_FAILURE() << "a row without its option in backticks: " << line;
      continue;
    }
    std::istringstream cell(line.substr(open + 1, close - open - 1));
    std::vector<std::string> words;
    // Splits at whitespace: `--factmonths m1 m2` becomes three words, the option first and its
    // values after it.
    for (std::string word; cell >> word;) words.push_back(word);
    rows.push_back(words);
  }
  return rows;
}

// The README's table names every option the parser takes, once, with as many values as it takes,
// and each row as written (a sample for each value) is a command line the parser accepts; the
// usage text it shows is the server's.
TEST(ServerOptions, TheReadmeTableIsTheParsersOptions) {
  // The macro has to expand to a string literal, since it is joined to the next literal at compile
  // time.
  const std::string readme = qor::testing::read_text(QOR_TEST_SOURCE_DIR "/../README.md");
  ASSERT_FALSE(readme.empty());
  // The newlines on both sides require the usage text to fill its lines, not merely to occur
  // inside a longer one.
  EXPECT_NE(readme.find("\n" + server_usage() + "\n"), std::string::npos)
      << "the README shows another usage text";
  const std::vector<std::vector<std::string>> rows = readme_option_rows(readme);
  ASSERT_FALSE(rows.empty()) << "no table of options in the README";

  // Starts with every option named in the README. Names the parser knows are erased in the loop
  // below, so what remains at the end is documented but not accepted.
  std::set<std::string> in_readme;
  for (const std::vector<std::string>& row : rows) {
    EXPECT_TRUE(in_readme.insert(row.front()).second) << row.front() << " has two rows";
  }
  for (const ServerOptionName& option : server_option_names()) {
    const std::string name(option.name);
    const auto row = std::ranges::find_if(
        rows, [&](const std::vector<std::string>& words) { return words.front() == name; });
    if (row == rows.end()) {
      ADD_FAILURE() << name << " has no row in the README's table of options";
      continue;
    }
    in_readme.erase(name);
    // The first word is the option itself, so the others are its values: three words for
    // --factmonths mean two values.
    EXPECT_EQ(row->size() - 1, static_cast<std::size_t>(option.values))
        << name << ": the row names another count of values";
    Args args{"D", "B", name};
    for (std::size_t value = 1; value < row->size(); ++value) {
      // "1" has to do for every value except a date: it reads as a number, a month, a name or a
      // path, and "1 1" is a valid month range. An option that refuses "1" needs its own sample
      // here.
      args.push_back((*row)[value] == "YYYY-MM-DD" ? "2024-02-29" : "1");
    }
    const auto options = parse_server_options(args);
    EXPECT_TRUE(options.has_value()) << name << ": " << options.error();
  }
  for (const std::string& name : in_readme) {
    ADD_FAILURE() << name << " is in the README's table but the server takes no such option";
  }
}

}  // namespace
}  // namespace qor
