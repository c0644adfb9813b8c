#include "core/box/answer_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/box/answer_spool.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/bytes.hpp"
#include "support/answer_steps.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  if (auto entries = platform::list_directory(folder)) {
    for (const auto& entry : *entries) names.push_back(entry.name);
  }
  return names;
}

std::string text_of(const fs::path& path) {
  auto bytes = platform::read_file(path);
  return bytes ? std::string(as_chars(*bytes)) : "<missing>";
}

// An answered request goes in one step against whatever its client did since it was read: only
// the file that was read is removed, a new one under the name stays, the request changed since
// is set aside with a notice, and the server's own claim name is never in the way.
TEST(AnswerFiles, AnsweredRequestIsTakenAwayInOneStep) {
  struct Case {
    std::string what;
    // What the client does between the read and the removal, in the box.
    std::function<void(const testing::TempFolder&)> meanwhile;
    std::vector<std::string> left;
    std::string kept;  // the content of the file named last in `left`, when it is a request
    bool noticed;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const testing::TempFolder&) {}, {"C.OUT"}, "", false},
      {"new request renamed in",
       [](const testing::TempFolder& box) {
         (void)platform::rename(box.write("C.TMP", "E 2"), box.path() / "C.IN");
       },
       {"C.IN", "C.OUT"},
       "E 2",
       false},
      {"the same text sent again",
       [](const testing::TempFolder& box) {
         (void)platform::rename(box.write("C.TMP", "E 1"), box.path() / "C.IN");
       },
       {"C.IN", "C.OUT"},
       "E 1",
       false},
      {"more written into it",
       [](const testing::TempFolder& box) {
         (void)platform::append_file(box.path() / "C.IN", as_bytes(std::string_view("\nE 2")));
       },
       {"C.BAD", "C.OUT"},
       "E 1\nE 2",
       true},
      {"taken back",
       [](const testing::TempFolder& box) { fs::remove(box.path() / "C.IN"); },
       {"C.OUT"},
       "",
       false},
      // NAME.CLM is a client's name like any other: the claim goes elsewhere and leaves it be.
      {"a file at NAME.CLM",
       [](const testing::TempFolder& box) { box.write("C.CLM", "a client's file"); },
       {"C.CLM", "C.OUT"},
       "a client's file",
       false},
      {"a folder at NAME.CLM",
       [](const testing::TempFolder& box) {
         fs::create_directories(box.path() / "C.CLM" / "in-the-way");
       },
       {"C.CLM", "C.OUT"},
       "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempFolder box;
    const fs::path request = box.write("C.IN", "E 1");
    platform::FileInfo read;
    ASSERT_TRUE(platform::read_file_bounded(request, 100, read));
    c.meanwhile(box);
    std::vector<std::string> notices;
    ASSERT_TRUE(write_answer_file(*hold_request(box.path(), request),
                                  as_bytes(std::string_view("1")), read.stamp(),
                                  [&](const std::string& notice) { notices.push_back(notice); }));
    EXPECT_EQ(names_in(box.path()), c.left);
    EXPECT_EQ(text_of(box.path() / "C.OUT"), "1");
    if (!c.kept.empty()) {
      EXPECT_EQ(text_of(box.path() / c.left.front()), c.kept);
    }
    EXPECT_EQ(notices.size(), c.noticed ? 1u : 0u);
    if (c.noticed && !notices.empty()) {
      EXPECT_NE(notices.front().find("изменён после чтения"), std::string::npos) << notices.front();
    }
  }
}

// Without the stamp of a read (a recovery) the judge decides which file is the request.
TEST(AnswerFiles, JudgeDecidesWithoutAStamp) {
  testing::TempFolder box;
  const fs::path request = box.write("R.IN", "new");
  const RequestJudge by_text = [](const fs::path& file, const platform::FileInfo&) {
    return text_of(file) == "old" ? Sameness::kSame : Sameness::kOther;
  };
  ASSERT_TRUE(remove_answered_request(*hold_request(box.path(), request), by_text, {}));
  EXPECT_EQ(text_of(request), "new") << "another request is put back";
  box.write("R.IN", "old");
  ASSERT_TRUE(remove_answered_request(*hold_request(box.path(), request), by_text, {}));
  EXPECT_TRUE(names_in(box.path()).empty());
}

// A request is settled once, whatever became of it; one that was answered but whose answer cannot
// take its place (a client's folder holds NAME.OUT) is set aside with the answer kept beside it,
// so that it is never taken as new and never run again.
TEST(AnswerFiles, SettleLeavesEachOutcomeItsFiles) {
  struct Case {
    std::string what;
    Settlement settlement;
    std::function<void(const testing::TempFolder&)> before;
    std::vector<std::string> left;
    std::string kept_as;  // the file that holds the answer
    std::size_t notices;
  };
  const auto nothing = [](const testing::TempFolder&) {};
  const std::vector<Case> cases = {
      {"answered", Settlement::kAnswered, nothing, {"S.OUT"}, "S.OUT", 0},
      {"answer's name held by a folder",
       Settlement::kAnswered,
       [](const testing::TempFolder& box) { box.write("S.OUT/x", "a client's"); },
       {"S.BAD", "S.BAD.ANS", "S.OUT"},
       "S.BAD.ANS",
       2},
      {"refused", Settlement::kRefused, nothing, {"S.BAD"}, "", 2},
      {"set aside after it ran",
       Settlement::kSetAside,
       nothing,
       {"S.BAD", "S.BAD.ANS"},
       "S.BAD.ANS",
       2},
      {"unanswerable", Settlement::kUnanswerable, nothing, {}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempFolder box;
    const fs::path request = box.write("S.IN", "E 1");
    c.before(box);
    AnswerSpool answer;
    ASSERT_TRUE(answer.append(as_bytes(std::string_view("1\r\n"))));
    RequestOutcome outcome{c.settlement, &answer, std::nullopt, "why", request, Error{"failed"}};
    std::vector<std::string> notices;
    EXPECT_TRUE(settle(*hold_request(box.path(), request), outcome,
                       [&](const std::string& notice) { notices.push_back(notice); }));
    EXPECT_EQ(names_in(box.path()), c.left);
    if (!c.kept_as.empty()) {
      EXPECT_EQ(text_of(box.path() / c.kept_as), "1\r\n");
    }
    EXPECT_EQ(notices.size(), c.notices) << (notices.empty() ? "" : notices.front());
  }
  // Not even NAME.BAD can be made: the request stays under its name, and its caller hears so.
  testing::TempFolder box;
  const fs::path request = box.write("S.IN", "E 1");
  box.write("S.OUT/x", "a client's");
  box.write("S.BAD/x", "a client's");
  AnswerSpool answer;
  ASSERT_TRUE(answer.append(as_bytes(std::string_view("1\r\n"))));
  EXPECT_FALSE(settle(*hold_request(box.path(), request),
                      RequestOutcome{Settlement::kAnswered, &answer, std::nullopt, {}, {}, {}},
                      {}));
  EXPECT_TRUE(fs::exists(request));
  EXPECT_EQ(text_of(box.path() / "S.BAD.ANS"), "1\r\n");
}

// The kinds whose callers go on from a failure (the box scan, a request that changed nothing, the
// finish of a transaction folder, the recovery) never set a request aside on their own: what
// cannot be done leaves the request under its name and says why, with no notice; what is done
// leaves the files of its kind.
TEST(AnswerFiles, SettleHandsBackWhatItCouldNotDo) {
  struct Case {
    std::string what;
    Settlement settlement;
    std::function<void(const testing::TempFolder&)> before;
    RequestJudge judge;
    bool done;
    std::vector<std::string> left;
  };
  const auto nothing = [](const testing::TempFolder&) {};
  const auto folder_at = [](std::string name) {
    return [name](const testing::TempFolder& box) { box.write(name + "/x", "a client's"); };
  };
  const auto other = [](const fs::path&, const platform::FileInfo&) { return Sameness::kOther; };
  const std::vector<Case> cases = {
      {"answered, left", Settlement::kAnsweredOrLeft, nothing, {}, true, {"S.OUT"}},
      {"answer's name held by a folder, left",
       Settlement::kAnsweredOrLeft,
       folder_at("S.OUT"),
       {},
       false,
       {"S.ANS", "S.IN", "S.OUT"}},  // the answer stays written, for the next try
      {"removed after its answer", Settlement::kRemoved, nothing, {}, true, {}},
      {"another request under the name is kept",
       Settlement::kRemoved,
       nothing,
       other,
       true,
       {"S.IN"}},
      {"moved aside", Settlement::kMovedAside, nothing, {}, true, {"S.BAD"}},
      {"aside name held by a folder",
       Settlement::kMovedAside,
       folder_at("S.BAD"),
       {},
       false,
       {"S.BAD", "S.IN"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempFolder box;
    const fs::path request = box.write("S.IN", "E 1");
    c.before(box);
    AnswerSpool answer;
    ASSERT_TRUE(answer.append(as_bytes(std::string_view("1\r\n"))));
    RequestOutcome outcome{.settlement = c.settlement, .answer = &answer, .judge = c.judge};
    std::vector<std::string> notices;
    const Status settled = settle(*hold_request(box.path(), request), outcome,
                                  [&](const std::string& notice) { notices.push_back(notice); });
    EXPECT_EQ(settled.has_value(), c.done);
    EXPECT_EQ(names_in(box.path()), c.left);
    EXPECT_TRUE(notices.empty()) << notices.front();
    if (c.settlement == Settlement::kAnsweredOrLeft && c.done) {
      EXPECT_EQ(text_of(box.path() / "S.OUT"), "1\r\n");
    }
  }
}

// A committed answer goes out in the steps its delivery record needs: the record is made in the
// middle, while NAME.ANS is complete and the older NAME.OUT still there, with the stamp of that
// NAME.ANS; a step that fails leaves the older answer to the client and says so; an answer
// registered before goes on only while NAME.ANS is still it; one kept aside never reaches NAME.OUT.
TEST(AnswerFiles, SettlePlacesACommittedAnswerAroundItsRecord) {
  using From = CommittedAnswer::From;
  struct Case {
    std::string what;
    From from;
    bool mark;  // a record is made
    bool mark_fails;
    bool check_fails;
    bool marked;  // kMarked: NAME.ANS is still the registered file
    bool kept_aside;
    bool done;
    std::vector<std::string> left;
    std::string out;  // what NAME.OUT (or NAME.BAD.ANS, kept aside) holds then
  };
  const std::vector<Case> cases = {
      {"bytes", From::kBytes, true, false, false, false, false, true, {"S.IN", "S.OUT"}, "new"},
      {"a file", From::kFile, true, false, false, false, false, true, {"S.IN", "S.OUT"}, "new"},
      {"a file, no record",
       From::kFile,
       false,
       false,
       false,
       false,
       false,
       true,
       {"S.IN", "S.OUT"},
       "new"},
      {"the record fails",
       From::kBytes,
       true,
       true,
       false,
       false,
       false,
       false,
       {"S.ANS", "S.IN", "S.OUT"},
       "old"},
      {"a copy that is not the registered answer",
       From::kFile,
       true,
       false,
       true,
       false,
       false,
       false,
       {"S.IN", "S.OUT"},
       "old"},
      {"registered and still there",
       From::kMarked,
       false,
       false,
       false,
       true,
       false,
       true,
       {"S.IN", "S.OUT"},
       "new"},
      {"registered, now a client's",
       From::kMarked,
       false,
       false,
       false,
       false,
       false,
       true,
       {"S.ANS", "S.IN", "S.OUT"},
       "old"},
      {"a file kept aside",
       From::kFile,
       false,
       false,
       false,
       false,
       true,
       true,
       {"S.BAD.ANS", "S.IN", "S.OUT"},
       "new"},
      {"registered, kept aside",
       From::kMarked,
       false,
       false,
       false,
       true,
       true,
       true,
       {"S.BAD.ANS", "S.IN", "S.OUT"},
       "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempFolder box;
    testing::TempFolder kept;
    const fs::path request = box.write("S.IN", "E 1");
    box.write("S.OUT", "old");
    if (c.from == From::kMarked) box.write("S.ANS", "new");
    const fs::path source = kept.write("RESPONSE.ANS", "new");
    const HeldRequest held = *hold_request(box.path(), request);
    int marks = 0;
    CommittedAnswer committed{
        .from = c.from, .bytes = as_bytes("new"), .source = source, .kept_aside = c.kept_aside};
    if (c.mark) {
      committed.mark = [&](const platform::FileStamp& written) -> Status {
        ++marks;
        EXPECT_EQ(text_of(box.path() / "S.ANS"), "new");
        EXPECT_EQ(text_of(box.path() / "S.OUT"), "old");
        auto ans = held.folder.info("S.ANS");
        EXPECT_TRUE(ans && ans->stamp() == written);
        if (c.mark_fails) return fail(std::string("the registry is gone"));
        return {};
      };
    }
    if (c.from == From::kFile) {
      committed.check = [&](const fs::path& copy, const CopiedBytes& copied) -> Status {
        EXPECT_EQ(copied.size, 3u);
        EXPECT_EQ(text_of(copy), "new");
        if (c.check_fails) return fail(std::string("not the registered answer"));
        return {};
      };
    }
    committed.marked = [&](const HeldRequest&) { return c.marked; };
    const Status settled = settle(
        held, RequestOutcome{.settlement = Settlement::kDelivered, .committed = &committed}, {});
    EXPECT_EQ(settled.has_value(), c.done);
    EXPECT_EQ(marks, c.mark && !c.check_fails ? 1 : 0);  // never for a copy refused
    EXPECT_EQ(names_in(box.path()), c.left);             // no spool copy is left in the box either
    EXPECT_EQ(text_of(box.path() / (c.kept_aside ? "S.BAD.ANS" : "S.OUT")), c.out);
    if (c.kept_aside) {
      EXPECT_EQ(text_of(box.path() / "S.OUT"), "old");
    }
  }
}

}  // namespace
}  // namespace qor
