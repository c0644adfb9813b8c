/*
 * Turns the server's argument list into one ServerOptions record, or into an error text at the
 * first argument that fails. The first two arguments are the folders, taken by position. After
 * them a loop looks each name up in kOptionNames, and one branch reads and checks the values,
 * fills the field and steps past them. Numbers pass a check of their spelling before
 * std::from_chars converts them. A new option needs its name in kOptionNames and also a branch in
 * parse_server_options or a line in amount_option.
 */
#include "server/options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "shared/chars.hpp"
#include "shared/error.hpp"

namespace qor {
namespace {

bool all_digits(std::string_view text) {
  // Without this an empty text would pass as all digits, and parse_unsigned would accept "" and a
  // lone "+" as far as the conversion.
  if (text.empty()) return false;
  for (char c : text) {
    if (!chars::is_ascii_digit(c)) return false;
  }
  return true;
}

// A quoted folder that ends in a backslash reaches the program with a quote in place of that
// backslash; dropping every trailing quote gives the folder without it.
std::filesystem::path directory_argument(std::string_view text) {
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::filesystem::path(std::string(text));
}

// Optional sign, digits with an optional point (at least one digit), optional exponent.
bool is_plain_decimal(std::string_view text) {
  // The index only moves forward, and each part of the number is stepped over when present. The
  // text is accepted if the index ends exactly at its end.
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Counts digits on both sides of the point together, so "5.", ".5" and "0.5" pass while "." and
  // "+" do not.
  std::size_t digits = 0;
  while (i < text.size() && chars::is_ascii_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && chars::is_ascii_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // An "e" promises an exponent: "1e" and "1e+" are refused here, "1e3" goes on.
    if (i == text.size() || !chars::is_ascii_digit(text[i])) return false;
    while (i < text.size() && chars::is_ascii_digit(text[i])) ++i;
  }
  // Anything left over refuses the text, as in "5s" or "1.2.3". Words such as "inf" and "nan",
  // which std::from_chars would read as numbers, already failed for want of a digit.
  return i == text.size();
}

// Digits only, at most one leading "+", within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // std::from_chars takes no plus sign, so one is dropped first. With "++3" the second plus
  // remains and fails the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The text holds only digits by now, so what can still fail is the size: 18446744073709551616,
  // which is 2^64, is out of range and gives no value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

constexpr std::uint64_t kKilobyte = 1024;
constexpr std::uint64_t kMegabyte = 1024 * kKilobyte;

// A bound given as a count, in kilobytes or in megabytes, and where it goes.
struct Amount {
  // Points into the ServerOptions given to amount_option, so an Amount must not outlive that
  // record.
  std::uint64_t* field;
  // What the given number is multiplied by. A unit of 1 marks a plain count, for which
  // parse_option_amount refuses fractions.
  std::uint64_t unit;
};

// Maps an option name to its field and unit, so that one branch of the parse serves all these
// bounds. It writes nothing itself. A name listed here must also stand in kOptionNames, or the
// parse refuses it before asking.
std::optional<Amount> amount_option(std::string_view arg, ServerOptions& options) {
  if (arg == "--program-answer-kb") return Amount{&options.program_limits.answer_bytes, kKilobyte};
  if (arg == "--program-files-kb") return Amount{&options.program_limits.file_bytes, kKilobyte};
  if (arg == "--program-additions") return Amount{&options.program_limits.additions, 1};
  if (arg == "--disk-reserve-mb") return Amount{&options.program_limits.disk_reserve, kMegabyte};
  if (arg == "--store-memory-mb") return Amount{&options.program_limits.store_bytes, kMegabyte};
  if (arg == "--program-file-mb") return Amount{&options.program_limits.file_size, kMegabyte};
  if (arg == "--cache-entries") return Amount{&options.cache_bounds.entries, 1};
  if (arg == "--cache-kb") return Amount{&options.cache_bounds.bytes, kKilobyte};
  if (arg == "--log-day-mb") return Amount{&options.log_day_bytes, kMegabyte};
  return std::nullopt;
}

// The parse uses only the names from this table. The number of values is for readers of
// server_option_names, and each branch steps by its own count, so the two must be kept in
// agreement: 1 here goes with `i += 2` there, 2 with `i += 3`.
constexpr auto kOptionNames = std::to_array<ServerOptionName>({
    {"--servername", 1},
    {"--date", 1},
    {"--date-file", 1},
    {"--factmonths", 2},
    {"--once", 0},
    {"--log", 1},
    {"--idle-exit-min", 1},
    {"--no-base-image", 0},
    {"--mem-trim", 1},
    {"--loop-freeze", 1},
    {"--program-seconds", 1},
    {"--request-seconds", 1},
    {"--program-answer-kb", 1},
    {"--program-files-kb", 1},
    {"--program-additions", 1},
    {"--program-file-mb", 1},
    {"--store-memory-mb", 1},
    {"--disk-reserve-mb", 1},
    {"--bound-forms", 0},
    {"--cache-entries", 1},
    {"--cache-kb", 1},
    {"--log-day-mb", 1},
    {"--marker-folders", 1},
});

bool is_option_name(std::string_view arg) {
  return std::ranges::any_of(kOptionNames,
                             [&](const ServerOptionName& option) { return option.name == arg; });
}

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const ServerOptionName> server_option_names() { return kOptionNames; }

std::string server_usage() {
  return "Использование: qor-server <datadir> <boxdir> [--servername S] [--date YYYY-MM-DD] "
         "[--factmonths m1 m2] [--once] [--log <каталог|файл>] [--idle-exit-min N] "
         "[--no-base-image]";
}

std::expected<double, std::string> parse_option_number(std::string_view name,
                                                       std::string_view value) {
  auto refuse = [&] {
    return std::unexpected(fmt::format("Неправильное значение {}: {}", name, value));
  };
  // Beyond refusing odd spellings, this guarantees at least one character, which the call of
  // front() below relies on.
  if (!is_plain_decimal(value)) return refuse();
  std::string_view digits = value;
  if (digits.front() == '+') digits.remove_prefix(1);  // from_chars takes no plus sign
  double number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // A well-formed number can still be outside the range of a double: "1e999" is refused here.
  if (ec != std::errc() || end != digits.data() + digits.size()) return refuse();
  // The spelling check lets a minus sign and zero through, so "-5" and "0" are refused at this
  // point.
  if (!std::isfinite(number) || !(number > 0)) return refuse();
  return number;
}

std::expected<std::uint64_t, std::string> parse_option_amount(std::string_view name,
                                                              std::string_view value,
                                                              std::uint64_t unit) {
  auto number = parse_option_number(name, value);
  if (!number) return std::unexpected(number.error());
  // Fractions of a larger unit are allowed and rounded down to whole bytes: "1.5" with a unit of
  // 1024 gives 1536.
  const double amount = std::floor(*number * static_cast<double>(unit));
  // Nothing in the machine is larger than 2^62 bytes or items, so that is as good as no bound.
  constexpr double kMost = 4611686018427387904.0;
  // With a unit of 1 rounding must change nothing, so "2.5" is refused. An amount that rounds down
  // to zero is refused as well: "0.0005" kilobytes is 0.512 bytes, which becomes 0.
  if ((unit == 1 && amount != *number) || amount < 1) {
    return std::unexpected(fmt::format("Неправильное значение {}: {}", name, value));
  }
  // The cap comes before the cast because converting a double too large for the integer type is
  // undefined. It also catches a product that overflowed to infinity, such as "1e308" megabytes.
  return static_cast<std::uint64_t>(std::min(amount, kMost));
}

std::string factmonths_error(std::span<const std::string> args, std::size_t position) {
  // Reads two arguments past the position without a check, so the caller must first make sure that
  // both are there.
  return fmt::format("Неправильное значение --factmonths: {} {}", args[position + 1],
                     args[position + 2]);
}

// Goes through the arguments once from left to right. Each option assigns its field, so a repeated
// one replaces the earlier value. An error returns at once and the partly filled record is
// dropped.
std::expected<ServerOptions, std::string> parse_server_options(std::span<const std::string> args) {
  if (args.size() < 2) return std::unexpected(server_usage());
  ServerOptions options;
  options.datadir = directory_argument(args[0]);
  options.boxdir = directory_argument(args[1]);

  std::size_t i = 2;
  // The value `offset` places after the option at i, or none when the arguments ended.
  auto value = [&](std::size_t offset) -> const std::string* {
    return i + offset < args.size() ? &args[i + offset] : nullptr;
  };
  // Reads i when it is called, so it must be called before the branch steps on; then it names the
  // option whose value is absent.
  auto missing = [&] { return std::unexpected(fmt::format("Нет значения для {}", args[i])); };

  while (i < args.size()) {
    const std::string& arg = args[i];
    if (!is_option_name(arg)) {
      return std::unexpected(fmt::format("Неизвестный аргумент: {}\n{}", arg, server_usage()));
    }
    if (arg == "--once") {
      options.once = true;
      i += 1;
    } else if (arg == "--no-base-image") {
      options.no_base_image = true;
      i += 1;
    } else if (arg == "--log") {
      if (!value(1)) return missing();
      options.log = std::filesystem::path(*value(1));
      i += 2;
    } else if (arg == "--servername") {
      if (!value(1)) return missing();
      options.servername = *value(1);
      i += 2;
    } else if (arg == "--date") {
      if (!value(1)) return missing();
      const auto date = parse_date_text(*value(1));
      if (!date) {
        return std::unexpected(
            fmt::format("Неправильное значение --date: {} (нужно YYYY-MM-DD)", *value(1)));
      }
      // --date and --date-file set the same clock, so the later of the two on the command line
      // decides.
      options.clock = server_fixed_date(date->year, date->month, date->day);
      i += 2;
    } else if (arg == "--date-file") {
      if (!value(1)) return missing();
      options.clock = ServerClock::date_file(std::filesystem::path(*value(1)));
      i += 2;
    } else if (arg == "--factmonths") {
      // Both values are checked before either is read, which also meets the precondition of
      // factmonths_error.
      if (!value(1) || !value(2)) return missing();
      const auto first = parse_unsigned(*value(1));
      const auto last = parse_unsigned(*value(2));
      if (!first || !last) return std::unexpected(factmonths_error(args, i));
      // Besides refusing a reversed pair such as 5 3, this keeps the index month - 1 below within
      // 0 to 11.
      if (!(*first >= 1 && *first <= *last && *last <= 12)) {
        return std::unexpected(
            fmt::format("Неправильное значение --factmonths: {} {} (нужно m1 m2, 1..12, m2 >= m1)",
                        *first, *last));
      }
      // Starts with every month off, so a second --factmonths replaces the first instead of adding
      // to it. The values 3 5 set the flags at indexes 2, 3 and 4.
      std::array<bool, 12> flags{};
      for (std::uint64_t month = *first; month <= *last; ++month) flags[month - 1] = true;
      options.factmonths = flags;
      i += 3;
    } else if (arg == "--bound-forms") {
      options.bound_forms = true;
      i += 1;
    } else if (arg == "--program-seconds") {
      if (!value(1)) return missing();
      const auto number = parse_option_number(arg, *value(1));
      if (!number) return std::unexpected(number.error());
      options.program_limits.seconds = *number;
      i += 2;
    } else if (arg == "--request-seconds") {
      if (!value(1)) return missing();
      const auto number = parse_option_number(arg, *value(1));
      if (!number) return std::unexpected(number.error());
      options.request_seconds = *number;
      i += 2;
    } else if (arg == "--marker-folders") {
      if (!value(1)) return missing();
      // Parsed as a count with a unit of 1. It has its own branch because the field is optional,
      // while Amount points to a plain integer.
      const auto parsed = parse_option_amount(arg, *value(1), 1);
      if (!parsed) return std::unexpected(parsed.error());
      options.marker_folders = *parsed;
      i += 2;
    } else if (const std::optional<Amount> amount = amount_option(arg, options)) {
      if (!value(1)) return missing();
      // The unit found with the field decides both the scaling and whether a fraction is allowed:
      // "--cache-kb 0.5" stores 512, "--cache-entries 0.5" is refused.
      const auto parsed = parse_option_amount(arg, *value(1), amount->unit);
      if (!parsed) return std::unexpected(parsed.error());
      *amount->field = *parsed;
      i += 2;
    } else if (arg == "--mem-trim" || arg == "--loop-freeze" || arg == "--idle-exit-min") {
      if (!value(1)) return missing();
      const auto number = parse_option_number(arg, *value(1));
      if (!number) return std::unexpected(number.error());
      // The three fields have the same type, so the choice yields a reference and the assignment
      // below reaches the record itself.
      auto& field = arg == "--mem-trim"      ? options.mem_trim
                    : arg == "--loop-freeze" ? options.loop_freeze
                                             : options.idle_exit_min;
      field = *number;
      i += 2;
    } else {
      // Reached only by a name that is in kOptionNames but has no branch above and no line in
      // amount_option.
      panic(fmt::format("параметр {} назван, но не разобран", arg));
    }
  }
  return options;
}

}  // namespace qor
