// Directive ?: the help texts of the topics.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/directives/documents.hpp"
#include "core/directives/read_fixture.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/base/journal_modifier.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/encoding.hpp"
#include "support/skips.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

using read_testing::ReadDirectivesTest;

TEST_F(ReadDirectivesTest, DirectiveHelp) {
  put("HELP/HELP.HLP", "общая\r\nпомощь\r\n");
  put("HELP/d.hlp", "о директиве D\r\n\x1Aхвост");
  const std::string general = "общая\r\nпомощь\r\n";
  const std::string topic_d = "о директиве D\r\n";
  const std::string missing_a = "E-04: нет файла " + dir().string() + "\\HELP\\A.HLP\r\n";
  struct Case {
    std::string directive;
    std::string answer;
  };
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

// A help file is read a piece at a time, and its lines are answered up to the answer bound of a
// run: a line across two pieces comes whole, a line beginning with "E-" keeps its place among
// the others, and the lines past the bound are left out (a line longer than it as well).
TEST_F(ReadDirectivesTest, HelpFilesAreAnsweredWithinTheAnswerBound) {
  std::string text;
  for (int i = 0; text.size() < 200000; ++i) text += fmt::format("строка {}\r\n", i);
  put("HELP/E.HLP", text);
  put("HELP/R.HLP", "первая\nE-01: часть текста\nпоследняя");
  put("HELP/T.HLP", std::string(5000, 'x'));
  BasicDispatcher d = build();
  EXPECT_EQ(run(d, "CLERK", "?E"), text);
  EXPECT_EQ(run(d, "CLERK", "?R"), "первая\r\nE-01: часть текста\r\nпоследняя\r\n");
  EXPECT_EQ(run(d, "CLERK", "?T"), std::string(5000, 'x') + "\r\n");
  d.settings.program_limits.answer_bytes = 1000;
  const std::string cut = run(d, "CLERK", "?E");
  EXPECT_TRUE(text.starts_with(cut)) << cut;
  EXPECT_TRUE(cut.ends_with("\r\n"));
  const std::size_t bytes = to_cp866_bytes(cut).size();
  EXPECT_LE(bytes, 1000u);
  EXPECT_GT(bytes, 1000u - 16);  // the next line would not have fit
  EXPECT_EQ(run(d, "CLERK", "?T"), "");
}

// The administrator's help texts may be links, file by file or the folder as a whole (one text
// kept for several bases): ? reads where they lead. What a link leads to must be a file.
TEST_F(ReadDirectivesTest, HelpTextsAreReadThroughLinks) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  testing::TempFolder shared;
  ASSERT_TRUE(platform::write_file(shared.path() / "HELP.HLP", to_cp866_bytes("общая\r\n")));
  ASSERT_TRUE(platform::write_file(shared.path() / "D.HLP", to_cp866_bytes("о D\r\n")));
  ASSERT_TRUE(platform::create_directories(shared.path() / "FOLDER"));
  put("HELP/E.HLP", "своя\r\n");
  std::filesystem::create_symlink(shared.path() / "HELP.HLP", dir() / "HELP" / "HELP.HLP");
  std::filesystem::create_symlink(shared.path() / "D.HLP", dir() / "HELP" / "d.hlp");
  std::filesystem::create_symlink(shared.path() / "FOLDER", dir() / "HELP" / "A.HLP");
  BasicDispatcher d = build();
  EXPECT_EQ(run(d, "CLERK", "?"), "общая\r\n");
  EXPECT_EQ(run(d, "CLERK", "?D"), "о D\r\n");
  EXPECT_EQ(run(d, "CLERK", "?E"), "своя\r\n");
  EXPECT_TRUE(run(d, "CLERK", "?A").starts_with("<failure: ")) << run(d, "CLERK", "?A");

  std::filesystem::remove_all(dir() / "HELP");
  std::filesystem::create_directory_symlink(shared.path(), dir() / "HELP");
  EXPECT_EQ(run(d, "CLERK", "?"), "общая\r\n");
  EXPECT_EQ(run(d, "CLERK", "?d"), "о D\r\n");
}

TEST(HelpFileName, OnlyTopicLetters) {
  EXPECT_EQ(help_file_name(U'?'), "HELP.HLP");
  EXPECT_EQ(help_file_name(U'W'), "W.HLP");
  for (const char c : std::string_view("EROTILFSVUJDAKQMW")) {
    EXPECT_EQ(help_file_name(static_cast<char32_t>(c)), std::string(1, c) + ".HLP") << c;
  }
  for (const char32_t c : {U'C', U'G', U'H', U'P', U'%', U'Z'}) {
    EXPECT_FALSE(help_file_name(c)) << static_cast<std::uint32_t>(c);
  }
  for (const char32_t c : {U'B', U'.', U'/', U'\\', U'w', U'\0', U'\u0416'}) {
    EXPECT_FALSE(help_file_name(c)) << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
}  // namespace qor
