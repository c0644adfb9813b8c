// The questions a program asks the client in the middle of a run: IA (an account), IY (yes or
// no), IM (a menu), IR (a number) and IS (a text). Each takes the next answer line of the request
// when one is left; otherwise the run ends with the question ("Q-" and a letter) as its error,
// which the client shows and answers with a later request.
#include <fmt/format.h>

#include <string>

#include "shared/base/trees/account_tree.hpp"
#include "shared/lang/builtins/bodies.hpp"
#include "shared/lang/builtins/messages.hpp"
#include "shared/lang/expr/variable_table.hpp"
#include "shared/text/fst_format.hpp"

namespace qor::builtin_body {
namespace {

using namespace builtin_text;

constexpr std::string_view kMsgInputDisabled = "NULLCG: Standart Input is disabled";
constexpr std::string_view kQuestionDot = "·";
// A precision beyond this is shown as asked but the default is written with this many decimals:
// the number text would otherwise grow with the argument.
constexpr std::int64_t kMaxDecimals = 30;

// The next answer line, or the question as the error of the call. The question is what the run
// answers: made by `make` only when the answer has room for its `bytes` (at most), so that long
// texts in it take no more than an answer may.
template <class Make>
std::expected<std::string, std::string> answer_or_ask(BuiltinContext& context, std::size_t bytes,
                                                      Make make) {
  InputLines* input = context.input_lines();
  if (input == nullptr || !input->input_enabled) return call_error(kMsgInputDisabled);
  if (input->read_position < input->lines.size()) {
    return input->lines[input->read_position++];
  }
  if (!context.answer_has_room(bytes)) return call_error("");
  input->asked = true;
  return std::unexpected(make());
}

// Room for the marks and the numbers of a question beside its texts.
constexpr std::size_t kQuestionFrame = 512;

ExprValue number_of(std::string_view line) { return ExprValue(parse_number(line).value_or(0.0)); }

}  // namespace

CallResult ia(BuiltinContext& context, BuiltinArgs args) {
  auto index = account_arg(context, args, 0);
  if (!index) return std::unexpected(std::move(index.error()));
  const AccountTree* tree = context.stores().account_tree;
  const std::string code = tree != nullptr ? tree->node(*index).code : key_arg(args, 0);
  auto line = answer_or_ask(context, code.size() + kQuestionFrame,
                            [&] { return fmt::format("Q-A: ·{}·", code); });
  if (!line) return std::unexpected(std::move(line.error()));
  return ExprValue::of_text(*line);
}

CallResult iy(BuiltinContext& context, BuiltinArgs args) {
  const std::string_view text =
      !args.empty() && args[0].is_text() ? std::string_view(args[0].text()) : std::string_view();
  auto line = answer_or_ask(context, text.size() + kQuestionFrame,
                            [&] { return "Q-Y: " + std::string(text); });
  if (!line) return std::unexpected(std::move(line.error()));
  return ExprValue(*line == "0" ? 0.0 : 1.0);
}

CallResult im(BuiltinContext& context, BuiltinArgs args) {
  std::vector<std::string_view> texts;
  texts.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto text = text_arg(args, i);
    if (!text) return std::unexpected(std::move(text.error()));
    texts.push_back(std::move(*text));
  }
  std::size_t bytes = kQuestionFrame;
  for (const std::string_view text : texts) bytes += text.size() + kQuestionDot.size();
  auto line = answer_or_ask(context, bytes, [&] {
    std::string question = "Q-M: ";
    question += kQuestionDot;
    for (std::size_t i = texts.size(); i > 1; --i) {
      question += texts[i - 1];
      question += kQuestionDot;
    }
    if (texts.front().find_first_not_of(' ') != std::string_view::npos) {
      question += texts.front();
      question += kQuestionDot;
    }
    return question;
  });
  if (!line) return std::unexpected(std::move(line.error()));
  return number_of(*line);
}

CallResult ir(BuiltinContext& context, BuiltinArgs args) {
  auto prompt = text_arg(args, 0);
  if (!prompt) return std::unexpected(std::move(prompt.error()));
  auto fallback = number_arg(args, 1);
  if (!fallback) return std::unexpected(std::move(fallback.error()));
  auto precision_number = number_arg(args, 2);
  if (!precision_number) return std::unexpected(std::move(precision_number.error()));
  const std::int64_t precision = round_half_away(*precision_number);
  const auto decimals = static_cast<unsigned>(std::clamp<std::int64_t>(precision, 0, kMaxDecimals));
  auto line = answer_or_ask(context, prompt->size() + kQuestionFrame, [&] {
    return fmt::format("Q-R: ·{}·{}·{}·", *prompt, format_fixed(*fallback, 1, decimals), precision);
  });
  if (!line) return std::unexpected(std::move(line.error()));
  return number_of(*line);
}

CallResult is(BuiltinContext& context, BuiltinArgs args) {
  auto prompt = text_arg(args, 0);
  if (!prompt) return std::unexpected(std::move(prompt.error()));
  auto fallback = text_arg(args, 1);
  if (!fallback) return std::unexpected(std::move(fallback.error()));
  auto length = number_arg(args, 2);
  if (!length) return std::unexpected(std::move(length.error()));
  auto line = answer_or_ask(context, prompt->size() + fallback->size() + kQuestionFrame, [&] {
    return fmt::format("Q-S: ·{}·{}·{}·", *prompt, *fallback, round_half_away(*length));
  });
  if (!line) return std::unexpected(std::move(line.error()));
  return ExprValue::of_text(*line);
}

}  // namespace qor::builtin_body
