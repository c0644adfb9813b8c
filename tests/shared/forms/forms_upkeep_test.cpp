// W FORM's upkeep of the forms list and the runner's caches: what changed files, new files and
// refused files answer, and what the runner remembers between runs.
#include <gtest/gtest.h>

#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "shared/forms/form_runner.hpp"
#include "shared/forms/forms_list.hpp"

namespace qor {
namespace {

using Lines = std::vector<std::string>;

// Each test gets its own folder, runner and list. Within a test the runner and the list persist,
// so a sequence of write, recompile and run shows what they remember.
class FormsUpkeepTest : public ::testing::Test {
 protected:
  // The text is converted to Cp866, the code page the forms are read in. A failed ASSERT leaves
  // only this helper, not the test that called it.
  void write(std::string_view name, std::string_view text) {
    ASSERT_TRUE(
        platform::write_file(folder_.path() / std::string(name), BytesView(to_cp866_bytes(text))));
  }
  // Replaces the whole list. Files written after this call are the ones recompile() finds new or
  // changed.
  void build(const std::vector<std::string>& coefficients = {}) {
    auto list = build_forms_list(folder_.path(), nullptr, coefficients);
    ASSERT_TRUE(list) << list.error().message;
    list_ = std::move(*list);
  }
  // Updates the runner and the list in place and returns the lines of this pass alone.
  Lines recompile() {
    Lines answer;
    EXPECT_TRUE(recompile_changed_forms(runner_, list_, answer));
    return answer;
  }
  // Compares names exactly, letter case included, and gives null when there is no match. The
  // pointer goes into the list's entries, so look it up again after a call that may add one.
  const FormEntry* entry(std::string_view name) const {
    for (const FormEntry& e : list_.entries) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }
  // Variables and environment are new for every run, so whatever carries over between runs is held
  // by the runner.
  RunOutput run(std::string_view name) {
    VariableTable variables = variable_table_new();
    RunEnvironment env;
    return run_form(runner_, name, name, list_.entries, variables, env);
  }

  testing::TempFolder folder_;
  // Built from the folder's path, so folder_ must stay declared above it.
  FormRunner runner_ = new_form_runner(folder_.path());
  FormsList list_;
};

const std::string kHint = "используйте W ON, W OFF вместо W FORM";

TEST_F(FormsUpkeepTest, UnchangedFilesAnswerNothing) {
  write("A.RPT", "* a\r\nодин\r\n");
  build();
  EXPECT_EQ(recompile(), Lines{});
}

TEST_F(FormsUpkeepTest, ChangedFilesAreRecompiledOrRefused) {
  write("FIRST.RPT", "x = 1\r\n");
  write("LIBRARY.RPT", ":L\r\nreturn\r\n");
  write("RATE.RPT", "$ = 2\r\n");
  write("A.RPT", "* a\r\n");
  build({"RATE"});
  write("FIRST.RPT", "x = 22\r\n");
  write("LIBRARY.RPT", ":LL\r\nreturn\r\n");
  write("RATE.RPT", "$ = 22\r\n");
  write("A.RPT", "* новое\r\nдва\r\n");
  // This file did not exist when the list was built, yet it is refused like the changed FIRST.RPT.
  write("PROTO.RPT", "ta: сумма\r\n");
  EXPECT_EQ(recompile(),
            (Lines{"", "фоpма A пеpекомпилиpована", "", "не могу пеpекомпилиpовать FIRST", kHint,
                   "", "фоpма LIBRARY пеpекомпилиpована", "", "не могу пеpекомпилиpовать PROTO",
                   kHint, "", "не могу пеpекомпилиpовать файл-коэффициент RATE", kHint}));
  EXPECT_EQ(entry("A")->title, "* новое");
  // Recompiled forms fall silent on the next pass, while refused files are reported again each
  // time.
  EXPECT_EQ(recompile(), (Lines{"", "не могу пеpекомпилиpовать FIRST", kHint, "",
                                "не могу пеpекомпилиpовать PROTO", kHint, "",
                                "не могу пеpекомпилиpовать файл-коэффициент RATE", kHint}));
}

TEST_F(FormsUpkeepTest, ALongNewNameKeepsOneEntry) {
  build();
  const std::size_t rows = list_.entries.size();
  write("NEWFORM12345.RPT", "* новая\r\nтекст\r\n");
  EXPECT_EQ(recompile(), (Lines{"", "фоpма NEWFORM12345 пеpекомпилиpована"}));
  ASSERT_EQ(list_.entries.size(), rows + 1);
  // The entry keeps the first ten characters of the twelve-character name, though the answer gives
  // it in full. The next pass must match the file to this shortened name, or it would add a second
  // entry.
  EXPECT_EQ(list_.entries.back().name, "NEWFORM123");
  EXPECT_EQ(list_.entries.back().title, "* новая");
  EXPECT_EQ(recompile(), Lines{});
  EXPECT_EQ(list_.entries.size(), rows + 1);
  const RunOutput out = run("newform123");
  EXPECT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(out.lines, Lines{"текст"});
}

TEST_F(FormsUpkeepTest, AFormThatDoesNotCompileIsTriedAgain) {
  write("BAD.RPT", "else\r\n");
  build();
  const std::string broken = "E-26: Фоpма BAD содеpжала ошибки и не была загpужена сеpвеpом";
  EXPECT_EQ(run("BAD").error->message, broken);
  write("BAD.RPT", "хорошо\r\n");
  // Remembered until W FORM: the fixed file is not read by R.
  EXPECT_EQ(run("BAD").error->message, broken);
  write("BAD.RPT", "x\r\nelse\r\n");
  EXPECT_EQ(recompile(), (Lines{"", "* * * Ошибка в файле BAD.RPT: 2:1 Еще не было IF"}));
  // The cleared time stamp keeps the form due for another try, so the next pass reports the same
  // error although the file was not touched.
  EXPECT_EQ(entry("BAD")->file_time, FileStamp{});
  EXPECT_EQ(recompile(), (Lines{"", "* * * Ошибка в файле BAD.RPT: 2:1 Еще не было IF"}));
  write("BAD.RPT", "хорошо\r\n");
  EXPECT_EQ(recompile(), (Lines{"", "фоpма BAD пеpекомпилиpована"}));
  // The successful recompile also replaced the failure the runner had remembered.
  EXPECT_EQ(run("BAD").lines, Lines{"хорошо"});
}

TEST_F(FormsUpkeepTest, ALinkedFormRunsAfterItsFileIsGone) {
  write("A.RPT", "раз\r\n");
  build();
  EXPECT_EQ(run("A").lines, Lines{"раз"});
  ASSERT_TRUE(platform::remove_file(folder_.path() / "A.RPT"));
  // The first run left the program with the runner, which finds it again by a name in lower case
  // without reading the file.
  EXPECT_EQ(run("a").lines, Lines{"раз"});
}

TEST_F(FormsUpkeepTest, AFullListTakesNoNewEntry) {
  build();
  // The filler entries have no files behind them; they only bring the list to its limit.
  while (list_.entries.size() < kMaxFormEntries)
    list_.entries.push_back(FormEntry{"Z", "", {}, 1, {}});
  write("NEW.RPT", "x\r\n");
  EXPECT_EQ(recompile(), (Lines{"", "* * * достигнут пpедельный pазмеp списка фоpм"}));
  EXPECT_EQ(list_.entries.size(), kMaxFormEntries);
}

TEST_F(FormsUpkeepTest, FeaturesOfAMissingFileAreThePrologues) {
  write("FIRST.RPT", "x = [user]\r\n");
  write("A.RPT", "y = mf\r\n");
  build();
  list_.entries.push_back(FormEntry{"GONE", "", {}, 1, {}});
  refresh_form_features(runner_, list_.entries);
  // The prologue FIRST.RPT sets index 3 for every form, and A's own text adds index 5. GONE has no
  // file to read, so only the prologue's flag remains.
  EXPECT_EQ(entry("A")->features, (FeatureFlags{0, 0, 0, 1, 0, 1, 0, 0, 0}));
  EXPECT_EQ(entry("GONE")->features, (FeatureFlags{0, 0, 0, 1, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace qor
