// Directive ?: the help texts of the topics.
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
