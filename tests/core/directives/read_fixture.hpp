// The base that the tests of L, M, ? and U share: operations of a month with their documents,
// help texts, and users with their rights.
#pragma once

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

namespace qor::read_testing {

using testing::answer_text;

inline constexpr std::int32_t kYear = 2024;

inline constexpr int kMarch = 3;

inline TestOperation op(int month, int day, std::string author, std::string level1,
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
    base.users = {{"ADMIN", "K1", {"U"}},
                  {"CLERK", "K2", {"J IVAN"}},
                  {"IVAN", "K3", {}},
                  {"PETR", "K4", {}}};
    base.accounts = {{"50", "Касса", 0.0, {}}};
    base.operation_kinds = {cas_kind("Приход", {"Д50 К50"})};
    base.operations = {
        op(3, 5, "IVAN", "Приход"),  op(3, 5, "IVAN", "{"),  op(3, 5, "IVAN", "Приход"),
        op(3, 5, "IVAN", "Приход"),  op(3, 5, "IVAN", "}"),  op(3, 7, "PETR", "Приход"),
        op(3, 9, "IVAN", "}"),       op(3, 11, "IVAN", "{"), op(3, 11, "IVAN", "Приход"),
        op(3, 11, "IVAN", "Приход"), op(3, 11, "IVAN", "}"), op(3, 13, "IVAN", "{"),
        op(3, 13, "IVAN", "Приход"), op(3, 13, "IVAN", "}"), op(1, 2, "IVAN", "Приход"),
    };
    auto keys = write_test_base(base, dir());
    ASSERT_TRUE(keys) << keys.error().message;
    ASSERT_EQ(keys->at(13), "CAAA-014");

    auto index = build_operation_index(dir(), kYear);
    ASSERT_TRUE(index);
    ASSERT_TRUE(blank_journal_record(*index, kMarch, 8));
    auto member = read_journal_record(*index, kMarch, 13);
    ASSERT_TRUE(member);
    member->overwrite_text_bytes(52, to_cp866_bytes("/"));
    ASSERT_TRUE(write_journal_record(*index, kMarch, 12, *member));

    put("TXA/C-MAR/CAAA-001.TXA", "строка 1\r\nстрока 2\r\n\x1Aскрыто\r\n");
    put("TXA/C-MAR/CAAA-004.TXA", "второй\r\n");
    put("TXA/C-MAR/CAAA-007.TXA", "закрытие\r\n");
    put("TXA/C-MAR/CAAA-010.TXA", "третий\r\n");
    // Where the malformed key would point if it were taken as a file name.
    put("TXA/C-MAR/CAAA/013.TXA", "чужой файл\r\n");
    put("TXA/A-JAN/AAAA-015.TXA", "январь\r\n");
    rights_ = base.users;
  }

  const std::filesystem::path& dir() const { return folder_.path(); }

  void put(const std::string& relative, const std::string& text) const {
    const std::filesystem::path path = dir() / relative;
    ASSERT_TRUE(platform::create_directories(path.parent_path()));
    ASSERT_TRUE(platform::write_file(path, to_cp866_bytes(text)));
  }

  // Over the base with the users of rights_.
  BasicDispatcher build() {
    auto users = parse_rights(rights_file_bytes(rights_), kMarch);
    EXPECT_TRUE(users) << users.error().message;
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
    header.user_key = kKeys.contains(user) ? kKeys.at(user) : "NOKEY";
    header.user_name = std::move(user);
    header.directive = std::move(directive);
    return testing::test_request(d, std::move(header), std::move(client));
  }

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

}  // namespace qor::read_testing
