/*
 * Sends L, M, ? and U lines through dispatch_request and compares the answers, over a small
 * journal base in a temporary folder. SetUp writes the base, alters two March records and adds
 * document files; a test may then change rights_ or the files before build() makes a dispatcher of
 * them, and run() sends one line for a user and client. The operation index, the monopoly holder
 * and the working date live in the dispatcher, so a test that needs a clean start builds another.
 * The document reader, the help file name and the wording of user lists are also called directly.
 */
#include <gtest/gtest.h>

#include <map>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/directives/documents.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/base/journal_modifier.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/encoding.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

// Year and month of the working date that build() sets. The year also selects the month files, so
// January is 202401.F4Z.
constexpr std::int32_t kYear = 2024;
constexpr int kMarch = 3;

using testing::answer_text;

// Makes an operation whose kind has a single level. Passing "{" or "}" as that level gives the
// opening or closing record of a group.
TestOperation op(int month, int day, std::string author, std::string level1,
                 std::string text = "операция") {
  return TestOperation{month, day, {std::move(level1)}, 1.0, std::move(text), std::move(author), 0};
}

// March of the base, in file order (keys CAAA-001 ..):
//   0 001 day 5 IVAN, document "строка 1", "строка 2" then 0x1A
//   1 002 day 5 "{"        2 003 day 5 member     3 004 day 5 member, document "второй"
//   4 005 day 5 "}"        5 006 day 7 PETR       6 007 day 9 "}" alone, document "закрытие"
//   7 008 day 11 "{"       8 009 blanked          9 010 member, document "третий"
//  10 011 day 11 "}"      11 012 day 13 "{"      12 013 member whose key reads CAAA/013
//  13 014 day 13 "}"
// January holds AAAA-015 (IVAN).
class ReadDirectivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestBase base;
    base.year = kYear;
    // ADMIN may manage users but has no J right, so documents of others stay closed to that
    // account, while CLERK may read those of IVAN.
    base.users = {{"ADMIN", "K1", {"U"}},
                  {"CLERK", "K2", {"J IVAN"}},
                  {"IVAN", "K3", {}},
                  {"PETR", "K4", {}}};
    base.accounts = {{"50", "Касса", 0.0, {}}};
    base.operation_kinds = {cas_kind("Приход", {"Д50 К50"})};
    // Numbers run on through the whole list and do not restart with a month, so the January
    // operation, written last, becomes AAAA-015.
    base.operations = {
        op(3, 5, "IVAN", "Приход"),  op(3, 5, "IVAN", "{"),  op(3, 5, "IVAN", "Приход"),
        op(3, 5, "IVAN", "Приход"),  op(3, 5, "IVAN", "}"),  op(3, 7, "PETR", "Приход"),
        op(3, 9, "IVAN", "}"),       op(3, 11, "IVAN", "{"), op(3, 11, "IVAN", "Приход"),
        op(3, 11, "IVAN", "Приход"), op(3, 11, "IVAN", "}"), op(3, 13, "IVAN", "{"),
        op(3, 13, "IVAN", "Приход"), op(3, 13, "IVAN", "}"), op(1, 2, "IVAN", "Приход"),
    };
    auto keys = write_test_base(base, dir());
    ASSERT_TRUE(keys) << keys.error().message;
    // Guards the numbering that the rest of the fixture relies on: place 13, counted from zero,
    // must hold number 014.
    ASSERT_EQ(keys->at(13), "CAAA-014");

    // This index serves the edits below only; they are made on the files before a test builds its
    // dispatcher.
    auto index = build_operation_index(dir(), kYear);
    ASSERT_TRUE(index);
    // Takes a place counted from zero, so 8 is the record of CAAA-009. The slot stays in the file,
    // and the records after it keep their places.
    ASSERT_TRUE(blank_journal_record(*index, kMarch, 8));
    // Reading takes the operation number, writing takes the place from zero: number 13 and place
    // 12 are the same record, CAAA-013.
    auto member = read_journal_record(*index, kMarch, 13);
    ASSERT_TRUE(member);
    // Puts a slash over the hyphen of the key held in the record text, so CAAA-013 reads CAAA/013
    // from then on.
    member->overwrite_text_bytes(52, to_cp866_bytes("/"));
    ASSERT_TRUE(write_journal_record(*index, kMarch, 12, *member));

    // The text after the 0x1A byte must not show up in an answer.
    put("TXA/C-MAR/CAAA-001.TXA", "строка 1\r\nстрока 2\r\n\x1Aскрыто\r\n");
    put("TXA/C-MAR/CAAA-004.TXA", "второй\r\n");
    put("TXA/C-MAR/CAAA-007.TXA", "закрытие\r\n");
    put("TXA/C-MAR/CAAA-010.TXA", "третий\r\n");
    // Where the malformed key would point if it were taken as a file name.
    put("TXA/C-MAR/CAAA/013.TXA", "чужой файл\r\n");
    put("TXA/A-JAN/AAAA-015.TXA", "январь\r\n");
    // Tests that need other rights replace this list before they call build().
    rights_ = base.users;
  }

  const std::filesystem::path& dir() const { return folder_.path(); }

  // Creates the parent folders as needed and stores the text in code page 866. A failed ASSERT_
  // leaves this helper only, not the test that called it.
  void put(const std::string& relative, const std::string& text) const {
    const std::filesystem::path path = dir() / relative;
    ASSERT_TRUE(platform::create_directories(path.parent_path()));
    ASSERT_TRUE(platform::write_file(path, to_cp866_bytes(text)));
  }

  // Over the base with the users of rights_.
  BasicDispatcher build() {
    // The rights go through the text of a rights file and its parser, so a test states them as the
    // lines a user would have there.
    auto users = parse_rights(rights_file_bytes(rights_), kMarch);
    EXPECT_TRUE(users) << users.error().message;
    // The working date makes March the working month, which bounds the months shown by U.
    auto built = testing::build_test_dispatcher(
        dir(), {.working_date = {kYear, kMarch, 15}, .users = std::move(*users)});
    EXPECT_TRUE(built) << built.error().message;
    return std::move(*built);
  }

  // The request of the user's line, sent by the client.
  static DirectiveRequest request(const BasicDispatcher& d, std::string user, std::string directive,
                                  std::string client = {}) {
    static const std::map<std::string, std::string> kKeys = {
        {"ADMIN", "K1"}, {"CLERK", "K2"}, {"IVAN", "K3"}, {"PETR", "K4"}};
    RequestHeader header;
    // The key is looked up before the next line moves the name away; in the other order the lookup
    // would see a moved-from string.
    header.user_key = kKeys.contains(user) ? kKeys.at(user) : "NOKEY";
    header.user_name = std::move(user);
    header.directive = std::move(directive);
    return testing::test_request(d, std::move(header), std::move(client));
  }

  // Returns the answer as one text. A dispatch error becomes a "<failure: ...>" text, which no
  // expected answer equals.
  static std::string run(BasicDispatcher& d, std::string user, std::string directive,
                         std::string client = {}) {
    auto answer = dispatch_request(
        d, directive_table(), request(d, std::move(user), std::move(directive), std::move(client)));
    if (!answer) return "<failure: " + answer.error().message + ">";
    return answer_text(*answer);
  }

  testing::TempFolder folder_;
  std::vector<TestUser> rights_;
};

// The same lack of a document reads differently by request: CAAA-003 asked for alone is an error,
// but inside the group closed by CAAA-005 its key is put on the open line. That group gives
// "CAAA-002 CAAA-003 ", then the document of 004, then "CAAA-005 ". The month letters end with L,
// so MAAA-001 is a wrong key and not a missing operation.
TEST_F(ReadDirectivesTest, DirectiveL) {
  struct Case {
    std::string user;
    std::string directive;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"IVAN", "L", "E-04: непpавильная команда\r\n"},
      {"IVAN", "LCAAA-001", "E-04: непpавильная команда\r\n"},
      {"IVAN", "L   ", "E-01: незавеpшенная команда\r\n"},
      {"NOBODY", "L CAAA-001", "E-04: непpавильная команда\r\n"},
      {"IVAN", "L 123", "E-17: должен идти ключ"},
      {"IVAN", "L CZZZ-999", "E-25: нет опеpации CZZZ-999"},
      {"IVAN", "L CAAA-01", "E-18: ошибочный ключ CAAA-01"},
      {"IVAN", "L MAAA-001", "E-18: ошибочный ключ MAAA-001"},
      // A 0x1A byte ends the document; words are upper-cased; the rest of the line is ignored.
      {"IVAN", "L  caaa-001 лишнее", "строка 1\r\nстрока 2\r\n"},
      {"CLERK", "L CAAA-001", "строка 1\r\nстрока 2\r\n"},
      {"ADMIN", "L CAAA-001", "E-03: нет пpава на пpосмотp документов пользователя IVAN"},
      {"CLERK", "L CAAA-006", "E-03: нет пpава на пpосмотp документов пользователя PETR"},
      {"PETR", "L CAAA-006", "E-71: нет файла CAAA-006.TXA"},
      {"IVAN", "L CAAA-003", "E-71: нет файла CAAA-003.TXA"},
      // The members without a document leave their keys in front of the next document line.
      {"IVAN", "L CAAA-005", "CAAA-002 CAAA-003 второй\r\nCAAA-005 "},
      // A closing record without an opening one on its day shows its own document only.
      {"IVAN", "L CAAA-007", "закрытие\r\n"},
      // The blank slot of a deleted member is passed over.
      {"IVAN", "L CAAA-011", "CAAA-008 третий\r\nCAAA-011 "},
      // A malformed key names no file, not even one that its text would point at.
      {"IVAN", "L CAAA-014", "CAAA-012 CAAA/013 CAAA-014 "},
      {"IVAN", "L AAAA-015", "январь\r\n"},
      // The index knows numbers only: a number of March asked for with January's letter (and the
      // reverse) is no operation, whatever record of the other month stands at that place.
      {"IVAN", "L AAAA-001", "E-25: нет опеpации AAAA-001"},
      {"IVAN", "L AAAA-010", "E-25: нет опеpации AAAA-010"},
      {"IVAN", "L CAAA-015", "E-25: нет опеpации CAAA-015"},
      {"ADMIN", "L CAAA-015", "E-25: нет опеpации CAAA-015"},
  };
  // One dispatcher serves all cases, as L changes nothing that a later case depends on.
  BasicDispatcher d = build();
  for (const Case& c : cases) {
    EXPECT_EQ(run(d, c.user, c.directive), c.answer) << c.user << " " << c.directive;
  }
}

TEST_F(ReadDirectivesTest, LBuildsTheMissingIndexAndKeepsIt) {
  BasicDispatcher d = build();
  // Both are removed, so the directive has to make them itself and leave them in the dispatcher
  // for later requests.
  d.knowledge.operation_index.reset();
  d.services.journal_modifier.reset();
  EXPECT_EQ(run(d, "IVAN", "L CAAA-004"), "второй\r\n");
  ASSERT_TRUE(d.knowledge.operation_index);
  // Counted by month number, not from zero. March has 14 records, and the blanked one is left out.
  EXPECT_EQ(d.knowledge.operation_index->live_counts[kMarch], 13u);
  ASSERT_TRUE(d.services.journal_modifier);
  // The modifier must continue from the greatest number in use, or a new operation could repeat an
  // existing key.
  EXPECT_EQ(d.services.journal_modifier->last_number, d.knowledge.operation_index->greatest_number);
}

// Three stages on one dispatcher: the month file is gone, then it is back but empty, then there is
// no working date.
TEST_F(ReadDirectivesTest, LWithoutWorkingDateOrMonthFile) {
  BasicDispatcher d = build();
  // Removed after the dispatcher was built, so the operation is still known and the lookup gets as
  // far as opening the file.
  ASSERT_TRUE(platform::remove_file(dir() / "202401.F4Z"));
  EXPECT_EQ(run(d, "IVAN", "L AAAA-015"), "E-05: нет файла 202401.F4Z");
  // The index still counts a record the shortened file no longer has.
  ASSERT_TRUE(write_month_file(dir(), kYear, 1, {}));
  EXPECT_EQ(run(d, "IVAN", "L AAAA-015"), "E-23: ошибка чтения опеpации");
  // Without a working date even a valid key of a readable operation gets the answer of an unknown
  // command.
  d.settings.working_date.reset();
  EXPECT_EQ(run(d, "IVAN", "L CAAA-001"), "E-04: непpавильная команда\r\n");
}

// With report_missing false a key without a document is put on the open line, followed by a space;
// with true it is an error. The empty key and MAAA-001 are errors either way. CAAA/013 is reported
// missing although SetUp put a file exactly where that text would lead, which shows that the key
// is refused before a path is made of it.
TEST_F(ReadDirectivesTest, DocumentTextKeys) {
  struct Case {
    std::string key;
    bool report_missing;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"", false, "E-71: нет файла .TXA"},
      {"MAAA-001", false, "E-71: нет файла MAAA-001.TXA"},
      {"CAAA-002", false, "CAAA-002 "},
      {"CAAA-002", true, "E-71: нет файла CAAA-002.TXA"},
      {"CAAA/013", true, "E-71: нет файла CAAA/013.TXA"},
      {"C../../x", false, "C../../x "},
      {"CAAA-004", true, "второй\r\n"},
  };
  for (const Case& c : cases) {
    // A new answer for each key, because the function appends to what is already there.
    DirectiveAnswer answer;
    ASSERT_TRUE(read_document_text(dir(), answer, c.key, c.report_missing));
    EXPECT_EQ(answer_text(answer), c.answer) << c.key;
  }
}

// Each case states the holder before and after. M ON takes the monopoly over from another holder,
// and M OFF lifts one held by somebody else, so the U right of ADMIN is enough for both. Refused
// and malformed lines must leave the holder as it was.
TEST_F(ReadDirectivesTest, DirectiveM) {
  struct Case {
    std::optional<MonopolyHolder> before;
    std::string user;
    std::string directive;
    std::string answer;
    std::optional<MonopolyHolder> after;
  };
  const MonopolyHolder ours{"CLIENT1", "ADMIN"};
  const MonopolyHolder theirs{"OTHER", "BOSS"};
  const std::vector<Case> cases = {
      {std::nullopt, "ADMIN", "M ON", "доступ к сеpвеpу монополизиpован\r\n", ours},
      {std::nullopt, "ADMIN", "M  on  ", "доступ к сеpвеpу монополизиpован\r\n", ours},
      {ours, "ADMIN", "M ON", "доступ к сеpвеpу монополизиpован\r\n", ours},
      {theirs, "ADMIN", "M oN", "доступ к сеpвеpу монополизиpован\r\n", ours},
      {theirs, "ADMIN", "M OFF", "монополия на доступ к сеpвеpу снята\r\n", std::nullopt},
      {std::nullopt, "ADMIN", "M off", "монополии на доступ к сеpвеpу не было\r\n", std::nullopt},
      {std::nullopt, "ADMIN", "M ONX", "E-04: непpавильная команда\r\n", std::nullopt},
      {theirs, "ADMIN", "M", "E-04: непpавильная команда\r\n", theirs},
      {std::nullopt, "ADMIN", "MON", "E-04: непpавильная команда\r\n", std::nullopt},
      {std::nullopt, "ADMIN", "M  ", "E-01: незавеpшенная команда\r\n", std::nullopt},
      {theirs, "CLERK", "M OFF", "E-03: нет пpава на монополизацию доступа\r\n", theirs},
      {std::nullopt, "NOBODY", "M ON", "E-04: непpавильная команда\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so a holder left by one line cannot reach the next.
    BasicDispatcher d = build();
    d.monopoly_holder = c.before;
    EXPECT_EQ(run(d, c.user, c.directive, "CLIENT1"), c.answer) << c.user << " " << c.directive;
    // Stops the test on a mismatch, since the comparisons below read through the optional.
    ASSERT_EQ(d.monopoly_holder.has_value(), c.after.has_value()) << c.directive;
    if (c.after) {
      EXPECT_EQ(d.monopoly_holder->client, c.after->client) << c.directive;
      EXPECT_EQ(d.monopoly_holder->user_name, c.after->user_name) << c.directive;
    }
  }
}

// The holder is a pair of client and user name, and a request passes only if both match. The name
// is compared without regard to letter case, so "admin" passes for ADMIN.
TEST_F(ReadDirectivesTest, ExclusiveAccessRefusesOtherClientsAndUsers) {
  BasicDispatcher d = build();
  run(d, "ADMIN", "M ON", "CLIENT1");
  EXPECT_FALSE(monopoly_refuses(d, "CLIENT1", "admin"));
  EXPECT_TRUE(monopoly_refuses(d, "CLIENT1", "CLERK"));
  EXPECT_TRUE(monopoly_refuses(d, "CLIENT2", "ADMIN"));
}

TEST_F(ReadDirectivesTest, DirectiveHelp) {
  put("HELP/HELP.HLP", "общая\r\nпомощь\r\n");
  // Stored under a lower-case name although the topic is asked for as D.HLP, so the file is found
  // regardless of letter case. The 0x1A byte ends a help text as it ends a document.
  put("HELP/d.hlp", "о директиве D\r\n\x1Aхвост");
  const std::string general = "общая\r\nпомощь\r\n";
  const std::string topic_d = "о директиве D\r\n";
  // A is a known topic without a file here, so the answer names the path; X, the signs and the
  // Cyrillic letter are no topics and get another text.
  const std::string missing_a = "E-04: нет файла " + dir().string() + "\\HELP\\A.HLP\r\n";
  struct Case {
    std::string directive;
    std::string answer;
  };
  // The first character after the spaces chooses the topic and the rest is ignored: "?  D and
  // more" gives the text of D. With nothing there, or another question mark, the general text is
  // given.
  const std::vector<Case> cases = {
      {"?", general},
      {"??", general},
      {"?   ?", general},
      {"?   ", general},
      {"?d", topic_d},
      {"?  D and more", topic_d},
      {"? A", missing_a},
      {"? X", "E-04: нет диpективы X\r\n"},
      {"?x", "E-04: нет диpективы X\r\n"},
      {"? /", "E-04: нет диpективы /\r\n"},
      {"? .", "E-04: нет диpективы .\r\n"},
      {"? Ж", "E-04: нет диpективы Ж\r\n"},
  };
  BasicDispatcher d = build();
  for (const Case& c : cases) EXPECT_EQ(run(d, "CLERK", c.directive), c.answer) << c.directive;
}

// The function takes capital letters only: 'w' has no file name though 'W' does. Its caller has to
// raise the case first, as the "?d" case above shows the directive doing.
TEST(HelpFileName, OnlyTopicLetters) {
  EXPECT_EQ(help_file_name(U'?'), "HELP.HLP");
  EXPECT_EQ(help_file_name(U'W'), "W.HLP");
  // Dots and slashes are among the refused characters, so a topic cannot turn into a path.
  for (const char32_t c : {U'B', U'.', U'/', U'\\', U'w', U'\0', U'\u0416'}) {
    EXPECT_FALSE(help_file_name(c)) << static_cast<std::uint32_t>(c);
  }
}

TEST_F(ReadDirectivesTest, UMonthOverview) {
  BasicDispatcher d = build();
  std::array<bool, 12> months{};
  // Entry 2 is March, counted from zero; it puts the square in front of that month's count in the
  // expected text.
  months[2] = true;
  d.settings.factmonths = months;
  // Dropped so that the directive has to rebuild the index before it can count.
  d.knowledge.operation_index.reset();
  // The user names come first, then an empty line and twelve counts: one operation in January and
  // 13 in March, where the blanked record does not count.
  const std::string expected =
      "U:\r\nADMIN\r\nCLERK\r\nIVAN\r\nPETR\r\n\r\n 1\r\n 0\r\n\u25A013\r\n 0\r\n 0\r\n 0\r\n"
      " 0\r\n 0\r\n 0\r\n 0\r\n 0\r\n 0\r\n";
  EXPECT_EQ(run(d, "ADMIN", "U:"), expected);
  EXPECT_EQ(run(d, "ADMIN", "U  :"), expected);
  EXPECT_TRUE(d.knowledge.operation_index);
  Bytes out;
  write_answer_bytes(*dispatch_request(d, directive_table(), request(d, "ADMIN", "U:")), out);
  // The square has to survive the conversion to code page 866, where it is the single byte 0xFE.
  EXPECT_NE(out.find(Bytes{0xFE, '1', '3'}), Bytes::npos);

  // An unknown user gets the same refusal here as a known one without the right, not the unknown
  // command text that the plain U gives to NOBODY.
  for (const std::string user : {"CLERK", "NOBODY"}) {
    EXPECT_EQ(run(d, user, "U:"), "E-03: нет пpава на U:\r\n") << user;
  }
}

TEST_F(ReadDirectivesTest, UListingOfAnAdministrator) {
  // The rights are replaced before build(), because they are parsed there.
  rights_ = {{"ADMIN", "K1", {"U"}},
             {"CLERK", "K2", {"T ·A`B·C·", "R F1 F2", "J IVAN", "D ALL", "E", "P AC"}}};
  BasicDispatcher d = build();
  const std::string clerk_lines = " T ·A`B·C·\r\n R F1 F2 \r\n J IVAN \r\n D ALL \r\n E\r\n";
  // Taken from the parsed user, entry 1 being CLERK, so this test does not fix how the P line is
  // worded.
  const std::string p_line = d.knowledge.users[1].p_text + "\r\n";
  const std::string head = "* описания в файле _RIGHTS_.QOR\r\n";
  // Without keys the space after each name stays, so the two listings differ in the key alone.
  const std::string plain = head + "ADMIN \r\n U\r\n\r\nCLERK \r\n" + clerk_lines + p_line + "\r\n";
  const std::string keyed =
      head + "ADMIN K1\r\n U\r\n\r\nCLERK K2\r\n" + clerk_lines + p_line + "\r\n";
  EXPECT_EQ(run(d, "ADMIN", "U"), plain);
  // An argument other than a plus is ignored and gives the listing without keys.
  EXPECT_EQ(run(d, "ADMIN", "U :x"), plain);
  EXPECT_EQ(run(d, "ADMIN", "U +"), keyed);
  EXPECT_EQ(run(d, "ADMIN", "U+"), keyed);
  EXPECT_EQ(run(d, "NOBODY", "U +"), "E-04: непpавильная команда\r\n");
}

// A user without the U right sees their own rights, whatever follows the directive: a plus brings
// no key into the answer. The wording changes from singular to plural with the number of names,
// and ALL beats the names beside it, as in "D PETR ALL". A bare P covers the months up to the
// working one, here January to March.
TEST_F(ReadDirectivesTest, UOwnRights) {
  struct Case {
    std::vector<std::string> rights;
    std::string answer;
  };
  const std::string head = "Вы, IVAN, имеете такие пpава:\r\n";
  const std::string e_part = "пpаво использовать диpективу E без основных функций языка фоpм\r\n";
  const std::string e_full = "пpаво использовать все функции языка фоpм в диpективе E\r\n";
  const std::string p_head = "пpаво вводить и удалять опеpации в \r\n";
  const std::vector<Case> cases = {
      {{}, head + e_part},
      {{"T ·A`B·", "R F1", "J IVAN", "D PETR ALL", "E", "P"},
       head + "пpаво пользоваться ветвью A`B\r\nпpаво запускать фоpму F1\r\n" + e_full + p_head +
           "янваpь\r\nфевpаль\r\nмаpт\r\nпpаво видеть опеpации пользователя IVAN\r\n"
           "пpаво удалять опеpации всех пользователей\r\n"},
      {{"T ·A·B`C`D·", "R F1 F2", "J IVAN PETR", "D PETR", "P AC"},
       head + "пpаво пользоваться ветвями: A, B`C`D\r\nпpаво запускать фоpмы: F1, F2\r\n" + e_part +
           p_head +
           "янваpь\r\nмаpт\r\nпpаво видеть опеpации пользователей: IVAN, PETR\r\n"
           "пpаво удалять опеpации пользователя PETR\r\n"},
      {{"T ·ALL·", "R F1 ALL", "J ALL"},
       head +
           "пpаво пользоваться всеми ветвями деpева видов опеpаций\r\nпpаво выполнять все "
           "фоpмы\r\n" +
           e_part + "пpаво видеть опеpации всех пользователей\r\n"},
      // Months after the working month are never listed.
      {{"P BD"}, head + e_part + p_head + "февpаль\r\n"},
  };
  for (const Case& c : cases) {
    rights_ = {{"IVAN", "K3", c.rights}};
    // Built inside the loop because the rights of each case reach the dispatcher only through
    // build().
    BasicDispatcher d = build();
    for (const std::string directive : {"U", "U +", "U+", "U :x"}) {
      EXPECT_EQ(run(d, "IVAN", directive), c.answer) << directive << " " << c.rights.size();
    }
  }
}

// An empty list adds no line at all, so a missing right leaves no trace in the answer. ALL in any
// place replaces the whole line by the text given for it, without the lead-in.
TEST(UserScopeLine, Lists) {
  struct Case {
    std::vector<std::string> users;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"IVAN"}, "видит пользователя IVAN\r\n"},
      {{"IVAN", "PETR"}, "видит пользователей: IVAN, PETR\r\n"},
      {{"PETR", "ALL"}, "все\r\n"},
  };
  for (const Case& c : cases) {
    DirectiveAnswer answer;
    push_user_scope_line(c.users, "все", "видит ", answer);
    EXPECT_EQ(answer_text(answer), c.answer) << c.users.size();
  }
}

}  // namespace
}  // namespace qor
