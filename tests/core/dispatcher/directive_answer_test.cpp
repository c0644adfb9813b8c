/*
 * Checks how an answer built in memory becomes the bytes a request puts out. An answer holds
 * finished text lines, lines already encoded and an optional pending text with no line end of its
 * own; writing puts them out in that order, after what the buffer holds or, once the answer is
 * marked replaced, in its place. The tests build an answer step by step, then compare its fields
 * or the bytes written. Encoded lines are held to what the same lines would give as texts.
 */
#include "core/dispatcher/directive_answer.hpp"

#include <gtest/gtest.h>

#include "shared/encoding.hpp"

namespace qor {
namespace {

// `before` stands in the buffer as the output of earlier lines, so a test sees whether the answer
// follows it or replaces it.
std::string written(const DirectiveAnswer& answer, std::string before = {}) {
  Bytes out = to_cp866_bytes(before);
  write_answer_bytes(answer, out);
  return cp866_to_string(out);
}

TEST(DirectiveAnswer, FinishLineCompletesThePendingText) {
  DirectiveAnswer fresh;
  answer_finish_line(fresh, "X");
  EXPECT_EQ(fresh.lines, std::vector<std::string>{"X"});
  EXPECT_FALSE(fresh.pending.has_value());

  DirectiveAnswer built;
  // Pending texts join with no separator: "A" and "B" leave "AB", which "C" completes as one line,
  // and the optional is then reset, not left holding an empty text.
  answer_append(built, "A");
  answer_append(built, "B");
  answer_finish_line(built, "C");
  EXPECT_EQ(built.lines, std::vector<std::string>{"ABC"});
  EXPECT_FALSE(built.pending.has_value());
}

TEST(DirectiveAnswer, AddedLineIsWrittenBeforeThePendingText) {
  DirectiveAnswer answer;
  answer_append(answer, "P");
  answer_add_line(answer, "L");
  ASSERT_EQ(answer.pending, std::optional<std::string>("P"));
  // "L" gets its CR LF and "P" none, so the pending text has to come last, or a line written after
  // it would run on from it.
  EXPECT_EQ(written(answer, "earlier\r\n"), "earlier\r\nL\r\nP");
}

TEST(DirectiveAnswer, EmptyPendingTextIsPresent) {
  DirectiveAnswer answer;
  answer_append(answer, "");
  EXPECT_EQ(answer.pending, std::optional<std::string>(""));
}

TEST(DirectiveAnswer, ClearReplacesTheRequestOutput) {
  DirectiveAnswer answer;
  answer_extend(answer, {"one", "two"});
  answer_append(answer, "part");
  answer_clear(answer);
  EXPECT_TRUE(answer.lines.empty());
  EXPECT_FALSE(answer.pending.has_value());
  EXPECT_TRUE(answer.replaced);
  // The clear drops what came before it, not what follows: the two earlier lines leave the buffer
  // and this text goes out alone.
  answer_append(answer, "Q-меню?");
  EXPECT_EQ(written(answer, "earlier\r\nlines\r\n"), "Q-меню?");
}

TEST(DirectiveAnswer, LineFeedsInsideTextsBecomeCrLf) {
  DirectiveAnswer answer;
  answer_add_line(answer, "a\nb");
  // The LF here is the text's own: it becomes CR LF and nothing is added after it, while the line
  // above gets a further CR LF at its end.
  answer_append(answer, "c\n");
  EXPECT_EQ(written(answer), "a\r\nb\r\nc\r\n");
}

TEST(DirectiveAnswer, TextsAreWrittenInCp866) {
  DirectiveAnswer answer;
  answer_add_line(answer, "■");
  Bytes out;
  write_answer_bytes(answer, out);
  EXPECT_EQ(out, (Bytes{0xFE, '\r', '\n'}));
}

TEST(DirectiveAnswer, FailureTest) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> pending;
    bool failed;
  };
  // An answer fails when a line or the pending text starts with "E-": the bare "E-" is enough,
  // while "E" is too short and the blank in " E-01" keeps the mark off the start.
  const std::vector<Case> cases = {
      {{}, "E-03: доступ запpещен", true},
      {{"E"}, std::nullopt, false},
      {{"E-"}, std::nullopt, true},
      {{"ok", "E-04: непpавильная команда"}, std::nullopt, true},
      {{"ok"}, "E", false},
      {{" E-01"}, std::nullopt, false},
      {{}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    DirectiveAnswer answer;
    answer.lines = c.lines;
    answer.pending = c.pending;
    EXPECT_EQ(answer_failed(answer), c.failed) << (c.lines.empty() ? "" : c.lines.back());
  }
  DirectiveAnswer both;
  both.lines = {"E-01: a"};
  // Finished lines go before the pending text, so of the two errors E-01 is the one reported.
  both.pending = "E-02: b";
  EXPECT_EQ(answer_error_line(both), std::optional<std::string>("E-01: a"));
}

// Encoded lines come after the text lines and before the pending text, go with a clear, and are
// written the same whether the answer is kept or handed over.
TEST(DirectiveAnswer, EncodedLinesKeepTheirPlace) {
  DirectiveAnswer answer;
  answer_add_line(answer, "текст");
  answer_append_encoded(answer, to_cp866_bytes("один\r\n"));
  answer_append_encoded(answer, to_cp866_bytes("два\r\n"));
  answer_append(answer, "хвост");
  EXPECT_EQ(written(answer, "раньше\r\n"), "раньше\r\nтекст\r\nодин\r\nдва\r\nхвост");
  EXPECT_EQ(answer_text_lines(answer), (std::vector<std::string>{"текст", "один", "два"}));
  for (const std::string before : {"", "раньше\r\n"}) {
    for (const bool replaced : {false, true}) {
      DirectiveAnswer kept = answer;
      kept.replaced = replaced;
      Bytes moved_out = to_cp866_bytes(before);
      Bytes copied_out = moved_out;
      write_answer_bytes(kept, copied_out);
      // The moving write comes second because the contents of `kept` cannot be relied on after it.
      write_answer_bytes(std::move(kept), moved_out);
      EXPECT_EQ(moved_out, copied_out) << before << replaced;
    }
  }
  DirectiveAnswer only_encoded;
  answer_append_encoded(only_encoded, to_cp866_bytes("один\r\n"));
  answer_append(only_encoded, "хвост");
  Bytes out;
  write_answer_bytes(std::move(only_encoded), out);
  EXPECT_EQ(cp866_to_string(out), "один\r\nхвост");
  // The loop above moved from copies, so `answer` is still whole here.
  answer_clear(answer);
  EXPECT_TRUE(answer.encoded.empty());
  EXPECT_EQ(written(answer, "раньше\r\n"), "");
}

// A Cp866 text added as it is says what its lines decoded one by one say: the same bytes written,
// the same lines, the same pending text and the same failure. Only an answer with an error line
// holds its lines as texts.
TEST(DirectiveAnswer, Cp866TextAnswersAsItsDecodedLines) {
  Bytes every_byte;
  // The counter is an int because a Byte would wrap from 255 to 0 and the loop would not end.
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<Byte>(b));
  const struct {
    std::string name;
    Bytes text;
    bool kept_encoded;
  } cases[] = {
      {"empty", {}, true},
      {"CR LF lines", to_cp866_bytes("отчет\r\nитого 5\r\n"), true},
      {"bare LFs get their CR", to_cp866_bytes("a\nb\r\n\nc\n"), true},
      {"CR kept inside and doubled", to_cp866_bytes("a\rb\r\r\nc\r"), true},
      {"partial last line", to_cp866_bytes("из кэша\r\nнезавершенная"), true},
      {"only a partial line", to_cp866_bytes("часть"), true},
      {"every byte", every_byte, true},
      {"an error line", to_cp866_bytes("ok\r\nE-27: 3:1 ошибка\r\nпосле\n"), false},
      {"a bare E- line", to_cp866_bytes("E-\r\n"), false},
      {"an error in the partial line", to_cp866_bytes("ok\r\nE-02: плохо"), true},
      {"E- not at a line start", to_cp866_bytes(" E-01\r\nE\r\nxE-\n"), true},
  };
  for (const auto& c : cases) {
    DirectiveAnswer reference;
    std::string decoded = cp866_to_string(c.text);
    std::string_view rest(decoded);
    for (std::size_t lf; (lf = rest.find('\n')) != std::string_view::npos;) {
      std::string_view line = rest.substr(0, lf);
      // One CR at most is dropped before an LF: "a\rb\r\r\nc\r" gives the line "a\rb\r" and the
      // rest "c\r".
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      answer_add_line(reference, std::string(line));
      rest.remove_prefix(lf + 1);
    }
    // An empty rest must not be appended, since even an empty text makes the pending text present.
    if (!rest.empty()) answer_append(reference, rest);
    DirectiveAnswer answer;
    answer_append_cp866_text(answer, c.text);
    Bytes expected, got;
    write_answer_bytes(reference, expected);
    write_answer_bytes(answer, got);
    EXPECT_EQ(got, expected) << c.name;
    EXPECT_EQ(answer_text_lines(answer), reference.lines) << c.name;
    EXPECT_EQ(answer.pending, reference.pending) << c.name;
    EXPECT_EQ(answer_error_line(answer), answer_error_line(reference)) << c.name;
    EXPECT_EQ(answer.lines.empty(), c.kept_encoded) << c.name;
  }
}

TEST(LineAccumulator, CurrentLineIsKeptOnlyWhenNotEmpty) {
  LineAccumulator empty_current{{"x", "y"}, ""};
  EXPECT_EQ(accumulator_into_lines(empty_current), (std::vector<std::string>{"x", "y"}));
  LineAccumulator with_current{{"x"}, "abc"};
  EXPECT_EQ(accumulator_into_lines(with_current), (std::vector<std::string>{"x", "abc"}));
}

TEST(DirectiveAnswer, OneLineAnswer) {
  const DirectiveAnswer answer = one_line_answer("E-03: x");
  EXPECT_EQ(answer.lines, std::vector<std::string>{"E-03: x"});
  EXPECT_FALSE(answer.pending.has_value());
  EXPECT_FALSE(answer.replaced);
}

}  // namespace
}  // namespace qor
