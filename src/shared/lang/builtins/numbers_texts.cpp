// Numbers and texts: the mathematical functions, rounding and integer texts, number fields and
// amounts in words, Cp866 character codes, Pascal substrings and the Windows-1251 re-coding.
// They read nothing of the run but the SN digit modes, and change nothing.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "shared/encoding.hpp"
#include "shared/lang/builtins/bodies.hpp"
#include "shared/lang/builtins/messages.hpp"
#include "shared/text/fst_format.hpp"
#include "shared/text/number_words.hpp"
#include "shared/text/pas_ops.hpp"
#include "shared/text_util.hpp"

namespace qor::builtin_body {
namespace {

using namespace builtin_text;

// The integer functions refuse what a 32-bit integer cannot hold.
std::expected<double, std::string> to_int32_checked(std::expected<double, std::string> x) {
  if (!x) return x;
  if (std::fabs(*x) > 2147483647.0) return call_error(kMsgIntConversion);
  return x;
}

template <class F>
CallResult map_number(BuiltinArgs args, F f) {
  auto x = number_arg(args, 0);
  if (!x) return std::unexpected(x.error());
  return ExprValue(f(*x));
}

std::int32_t saturate_int32(std::int64_t n) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      n, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

unsigned non_negative_unsigned(std::int64_t n) {
  return static_cast<unsigned>(
      std::clamp<std::int64_t>(n, 0, std::numeric_limits<unsigned>::max()));
}

}  // namespace

CallResult abs(BuiltinArgs args) {
  return map_number(args, [](double x) { return std::fabs(x); });
}
CallResult arctan(BuiltinArgs args) {
  return map_number(args, [](double x) { return std::atan(x); });
}
CallResult fsin(BuiltinArgs args) {
  return map_number(args, [](double x) { return std::sin(x); });
}
CallResult fcos(BuiltinArgs args) {
  return map_number(args, [](double x) { return std::cos(x); });
}
CallResult rad(BuiltinArgs args) {
  return map_number(args, [](double x) { return x * 0.0174532925199433; });
}
CallResult dgr(BuiltinArgs args) {
  return map_number(args, [](double x) { return x * 57.2957795130823; });
}

CallResult sqrt(BuiltinArgs args) {
  auto x = number_arg(args, 0);
  if (!x) return std::unexpected(x.error());
  if (*x < 0) return call_error(kMsgNegativeRoot);
  return ExprValue(std::sqrt(*x));
}

CallResult ro(BuiltinArgs args) {
  auto x = to_int32_checked(number_arg(args, 0));
  if (!x) return std::unexpected(x.error());
  return ExprValue(static_cast<double>(round_half_away(*x)));
}

CallResult tr(BuiltinArgs args) {
  auto x = to_int32_checked(number_arg(args, 0));
  if (!x) return std::unexpected(x.error());
  // Through an integer, as the language's integers go: -0.5 gives 0, not -0; NaN gives 0.
  return ExprValue(std::isnan(*x) ? 0.0 : static_cast<double>(static_cast<std::int64_t>(*x)));
}

CallResult ce(BuiltinArgs args) {
  auto x = to_int32_checked(number_arg(args, 0));
  if (!x) return std::unexpected(x.error());
  return ExprValue((*x - std::trunc(*x)) * 100.0);
}

CallResult intsn(BuiltinArgs args) {
  auto x = to_int32_checked(number_arg(args, 0));
  if (!x) return std::unexpected(x.error());
  return ExprValue::of_text(integer_text(*x));
}

CallResult internal(BuiltinArgs args) {
  if (args.empty()) return call_error(kMsgUnexpected);
  if (args[0].is_text()) return args[0];
  auto x = to_int32_checked(args[0].number());
  if (!x) return std::unexpected(x.error());
  return ExprValue::of_text(integer_text(*x));
}

CallResult type(BuiltinArgs args) {
  return ExprValue(!args.empty() && args[0].is_text() ? 1.0 : 0.0);
}

CallResult vl(BuiltinArgs args) {
  auto text = text_arg(args, 0);
  if (!text) return std::unexpected(text.error());
  if (auto number = parse_number(*text)) return ExprValue(*number);
  return args[0];
}

CallResult sn(BuiltinContext& context, BuiltinArgs args) {
  // Checked in place; number_arg is asked only for the message of the first wrong argument.
  if (args.size() < 3 || !args[0].is_number() || !args[1].is_number() || !args[2].is_number()) {
    for (std::size_t i = 0; i < 3; ++i) {
      if (auto n = number_arg(args, i); !n) return std::unexpected(std::move(n.error()));
    }
  }
  // fst_format builds no more than the 30 characters it keeps, so any width is safe. The field
  // goes straight into the value's text, no string made before it.
  FieldText field;
  return ExprValue::of_text(fst_format_view(
      field, args[0].number(), non_negative_unsigned(round_half_away(args[1].number())),
      non_negative_unsigned(round_half_away(args[2].number())), context.cents_mode(),
      context.comma_mode()));
}

CallResult wn(BuiltinArgs args) {
  auto x = number_arg(args, 0);
  if (!x) return std::unexpected(x.error());
  // Only the suffix's first ten characters are read, of a text where it lies.
  const bool text_suffix = args.size() > 1 && args[1].is_text();
  const std::string number = text_suffix ? std::string() : key_arg(args, 1);
  const std::string_view suffix = text_suffix ? std::string_view(args[1].text()) : number;
  std::string text = number_in_words(*x, true);
  text += pas_copy_view(suffix, 1, 10);
  return ExprValue::of_text(text);
}

namespace {

// The character count LENGTH gives of a text: a text that knows its count is not counted again.
ExprValue length_of(const ExprValue& text) {
  return ExprValue(static_cast<double>(text.text_chars()));
}

// The code CH makes a character of: rounded as round_half_away does it within the byte range
// (not-a-number is code 0); none beyond it, which is refused either way.
std::optional<Byte> char_code(double x) {
  if (x > -0.5 && x < 255.5) {
    return static_cast<Byte>(static_cast<std::int64_t>(x >= 0.0 ? x + 0.5 : x - 0.5));
  }
  if (std::isnan(x)) return Byte{0};
  return std::nullopt;
}

// The one-character text CH gives of each code, made before any run: a call copies a value held
// in place.
std::array<ExprValue, 256> char_texts() {
  std::array<ExprValue, 256> made;
  for (int b = 0; b < 256; ++b) made[b] = ExprValue::of_text(cp866_char_text(static_cast<Byte>(b)));
  return made;
}
const std::array<ExprValue, 256> kCharTexts = char_texts();

}  // namespace

CallResult length(BuiltinContext& /*context*/, BuiltinArgs args) {
  if (args.empty() || !args[0].is_text()) return call_error(kMsgNotText);
  return length_of(args[0]);
}

bool length_direct(BuiltinArgs args, ExprValue& out) {
  if (args.empty() || !args[0].is_text()) return false;
  // A text in place is short; a longer one the frame charges first.
  if (args[0].text_handle().is_shared() && args[0].text().size() > kLongTextBytes) return false;
  out = length_of(args[0]);
  return true;
}

CallResult ch(BuiltinContext& /*context*/, BuiltinArgs args) {
  if (args.empty() || !args[0].is_number()) return call_error(kMsgNotNumber);
  const std::optional<Byte> code = char_code(args[0].number());
  if (!code) return call_error(kMsgCharCode);
  return kCharTexts[*code];
}

bool ch_direct(BuiltinArgs args, ExprValue& out) {
  if (args.empty() || !args[0].is_number()) return false;
  const std::optional<Byte> code = char_code(args[0].number());
  if (!code) return false;
  out = kCharTexts[*code];
  return true;
}

CallResult hc(BuiltinArgs args) {
  auto text = text_arg(args, 0);
  if (!text) return std::unexpected(text.error());
  auto position = number_arg(args, 1);
  if (!position) return std::unexpected(position.error());
  // The character at the position, reached without re-coding the text before it (a text has no
  // more characters than bytes).
  const std::int64_t n = round_half_away(*position);
  if (n < 1 || n > static_cast<std::int64_t>(text->size())) return call_error(kMsgPosition);
  const std::string_view at = pas_copy_view(*text, static_cast<std::int32_t>(n), 1);
  if (at.empty()) return call_error(kMsgPosition);
  return ExprValue(static_cast<double>(char_to_cp866(at)));
}

CallResult cp(BuiltinArgs args) {
  // Checked and read in place, so the shared text is not counted up and down; the accessors are
  // asked only for the message of the first wrong argument.
  if (args.size() < 3 || !args[0].is_text() || !args[1].is_number() || !args[2].is_number()) {
    if (auto text = text_arg(args, 0); !text) return std::unexpected(std::move(text.error()));
    for (std::size_t i = 1; i < 3; ++i) {
      if (auto n = number_arg(args, i); !n) return std::unexpected(std::move(n.error()));
    }
  }
  const std::string_view text = args[0].text();
  const std::string_view copy =
      pas_copy_view(text, saturate_int32(round_half_away(args[1].number())),
                    saturate_int32(round_half_away(args[2].number())));
  if (copy.size() == text.size()) return args[0];  // the whole text: shared, not copied
  return ExprValue::of_text(copy);
}

CallResult ps(BuiltinArgs args) {
  auto sub = text_arg(args, 0);
  if (!sub) return std::unexpected(sub.error());
  auto text = text_arg(args, 1);
  if (!text) return std::unexpected(text.error());
  return ExprValue(static_cast<double>(pas_pos(*sub, *text)));
}

CallResult strip(BuiltinArgs args) {
  if (args.empty() || !args[0].is_text()) return ExprValue::of_text(" ");
  const std::string_view text = args[0].text();
  const std::string_view trimmed = trim_blanks(text);
  if (trimmed.empty()) return ExprValue::of_text(" ");
  if (trimmed.size() == text.size()) return args[0];  // unchanged: no copy
  return ExprValue::of_text(trimmed);
}

CallResult crc(BuiltinArgs args) {
  auto text = text_arg(args, 0);
  if (!text) return std::unexpected(text.error());
  return ExprValue::of_text(replace_blanks(*text, "0"));
}

namespace {

using Recoding = std::optional<std::string> (*)(std::string_view, const RecodeGoesOn&);

CallResult recoded(BuiltinContext& context, BuiltinArgs args, Recoding recoding) {
  auto text = text_arg(args, 0);
  if (!text) return std::unexpected(text.error());
  WorkMeter& meter = context.work_meter();
  std::optional<std::string> out = recoding(
      *text, [&meter](std::size_t bytes) { return meter.charge(bytes / kTextBytesPerUnit); });
  if (!out) return call_error("");  // the run ends, as its meter said
  return ExprValue::of_text(std::move(*out));
}

}  // namespace

CallResult dos(BuiltinContext& context, BuiltinArgs args) {
  return recoded(context, args, &cp1251_to_cp866);
}

CallResult win(BuiltinContext& context, BuiltinArgs args) {
  return recoded(context, args, &cp866_to_cp1251);
}

CallResult ru() { return call_error(kMsgRu); }

}  // namespace qor::builtin_body
