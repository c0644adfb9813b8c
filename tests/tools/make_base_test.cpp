// qor-make-base's two ways between a base and its description: a base made again from the
// description of a made base has the same files byte for byte, and the description of a base
// made from a description is that description byte for byte, for the sample base (its journal
// and all), for a base of every form of the format and for a base the test builder wrote. The
// base goes only into an absent or empty folder; what is legal but likely wrong is warned of.
#include "base_description/make_base.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "base_description/describe_base.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "sample_base/sample_base.hpp"
#include "shared/encoding.hpp"
#include "support/file_text.hpp"

namespace qor {
namespace {

// Every file below the folder by its path there.
std::map<std::string, Bytes> files_of(const std::filesystem::path& dir) {
  std::map<std::string, Bytes> files;
  (void)platform::walk_directory(dir, [&](const platform::WalkEntry& entry) {
    if (entry.type == platform::EntryType::kFile) {
      auto bytes = platform::read_file(entry.path);
      files[entry.relative.generic_string()] = bytes ? *bytes : Bytes();
    }
    return platform::WalkStep::kContinue;
  });
  return files;
}

std::string sample_description() {
  auto bytes = sample_file_source()(kSampleDescriptionName);
  EXPECT_TRUE(bytes);
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : "";
}

// A base of every form of the format, its files beside it.
constexpr std::string_view kEveryForm =
    "[rights]\nADMIN ADM\n U\n T ·ALL·\n P\n\n* конец\n"
    "[chart]\n"
    "План План счетов\n  AA = -1\n  NP2 = корень\n"
    "  20 Производство\n    AA = none\n"
    "  50 Касса\n    AA = 1\n    NP3 = Курс доллара\n    BP3 = 92.5\n"
    "    5002 \"  Валютная \"\n      BA = -0\n"
    "    5001 Рубли\n      BA = 1500.25\n      AA = #65\n      BP9 = 0\n"
    "  \"A=B\" \"=странный\"\n    BA = 1e+21\n    NP9 = \"\\t\"\n"
    "[kinds]\n"
    "group Виды операций\n  text корень ·тексты\n"
    "  group Касса\n    text \"две\\rстроки\"\n"
    "    kind Приход\n      line 5001 50 TAFACT\n        text ·s\n"
    "    group Вложенная\n      kind Внутри\n        line 20 50\n"
    "    line 50 20 100*2\n"
    "  group \"\"\n"
    "  kind Банк\n    line 5002 20 (100+$)\n"
    "[files]\nform TAFACT.RPT utf-8\nlibrary LIBRARY.RPT\nlibrary UTIL.LIB\nhelp HELP.HLP\n"
    "help D.HLP utf-8\nfreeacnt\n";

void write_every_form_files(const testing::TempFolder& folder) {
  folder.write("TAFACT.RPT", "* Ta-факт\nfact ta $D, $, 0, $K, 0, [stamp3]\n");
  // The files copied as they are hold Cp866, as a base's files do.
  const auto cp866 = [&](std::string_view name, std::string_view text) {
    (void)platform::write_file(folder.path() / platform::native_path(name),
                               BytesView(to_cp866_bytes(text)));
  };
  cp866("LIBRARY.RPT", "* Библиотека\r\n:LIB1\r\nreturn\r\n");
  cp866("UTIL.LIB", "* Еще\r\n:LIB2\r\nreturn\r\n");
  (void)platform::create_directories(folder.path() / "HELP");
  cp866("HELP/HELP.HLP", "Помощь\r\n");
  folder.write("HELP/D.HLP", "D - удаление\n");
}

std::string describe(const std::filesystem::path& dir) {
  auto described = describe_base(dir);
  EXPECT_TRUE(described) << described.error().message;
  return described ? described->text : std::string();
}

struct Source {
  std::string name;
  std::function<std::string()> description;
  std::function<BaseFileSource(const testing::TempFolder&)> files;
};

std::vector<Source> sources() {
  return {{"the sample", sample_description,
           [](const testing::TempFolder&) { return sample_file_source(); }},
          {"every form", [] { return std::string(kEveryForm); },
           [](const testing::TempFolder& folder) {
             write_every_form_files(folder);
             return folder_file_source(folder.path());
           }}};
}

TEST(MakeBase, MakeDescribeMakeGivesTheSameFiles) {
  for (const Source& source : sources()) {
    testing::TempFolder folder;
    const std::filesystem::path first = folder.path() / "first";
    const std::filesystem::path again = folder.path() / "again";
    auto made = make_base(source.description(), source.files(folder), first);
    ASSERT_TRUE(made) << source.name << ": " << made.error().line << ": " << made.error().message;
    EXPECT_TRUE(made->warnings.empty()) << source.name << ": " << made->warnings[0].message;
    const std::string description = describe(first);
    auto remade = make_base(description, folder_file_source(first), again);
    ASSERT_TRUE(remade) << source.name << ": " << remade.error().line << ": "
                        << remade.error().message << "\n"
                        << description;
    const auto files = files_of(first);
    EXPECT_EQ(files.size(), made->files.size()) << source.name;
    EXPECT_TRUE(files == files_of(again)) << source.name;
  }
}

TEST(MakeBase, DescribeMakeDescribeGivesTheSameDescription) {
  testing::TempFolder folder;
  // The sample with its journal, and a base the test builder wrote (a root without a code).
  const std::filesystem::path sample = folder.path() / "sample";
  ASSERT_TRUE(write_sample_base(sample, {2024, 3, 25, 10, 0, 0}));
  const std::filesystem::path built = folder.path() / "built";
  TestBase base;
  base.users = {{"ADMIN", "K1", {"U", "T ·ALL·", "P"}}, {"IVAN", "K2", {"D ALL", "J IVAN"}}};
  base.accounts = {{"50", "Касса", 0.0, {{"5002", "Валютная", 10.0, {}}}},
                   {"20", "Производство", -4.0, {}}};
  base.operation_kinds = {cas_group("Касса", {cas_kind("Расход", {"20 50"})})};
  base.operations = {{3, 9, {"Касса", "Расход"}, 100.0, "Выручка", "IVAN", 0}};
  ASSERT_TRUE(write_test_base(base, built));

  for (const std::filesystem::path& dir : {sample, built}) {
    auto described = describe_base(dir);
    ASSERT_TRUE(described) << described.error().message;
    EXPECT_TRUE(described->text.starts_with(description_head())) << described->text;
    // The journal is no part of it, and it says so.
    EXPECT_NE(std::find(described->left_out.begin(), described->left_out.end(), "202403.F4Z"),
              described->left_out.end());
    const std::filesystem::path again = dir.string() + "-again";
    auto made = make_base(described->text, folder_file_source(dir), again);
    ASSERT_TRUE(made) << made.error().line << ": " << made.error().message << "\n"
                      << described->text;
    auto described_again = describe_base(again);
    ASSERT_TRUE(described_again) << described_again.error().message;
    EXPECT_EQ(described_again->text, described->text);
    EXPECT_TRUE(described_again->left_out.empty());
  }
  // The test builder's root has no code: a description says it.
  EXPECT_NE(describe(built).find("[chart]\n\"\" План счетов\n"), std::string::npos);
}

TEST(MakeBase, OnlyAnAbsentOrEmptyFolderTakesTheBase) {
  testing::TempFolder folder;
  const std::string description = sample_description();
  // Absent, also below a folder that is absent: made.
  EXPECT_TRUE(make_base(description, sample_file_source(), folder.path() / "a" / "b"));
  // Empty: used.
  ASSERT_TRUE(platform::create_directories(folder.path() / "empty"));
  EXPECT_TRUE(make_base(description, sample_file_source(), folder.path() / "empty"));
  // Not empty, or no folder: refused, and what is there stays as it was.
  const std::filesystem::path full = folder.path() / "full";
  folder.write("full/notes.txt", "мое");
  const std::filesystem::path file = folder.write("file", "x");
  for (const std::filesystem::path& dir : {full, file}) {
    auto made = make_base(description, sample_file_source(), dir);
    ASSERT_FALSE(made) << dir;
    EXPECT_EQ(made.error().line, 0u);
    EXPECT_NE(made.error().message.find(dir.filename().string()), std::string::npos);
  }
  EXPECT_EQ(files_of(full).size(), 1u);
  EXPECT_EQ(testing::read_text(file), "x");
}

TEST(MakeBase, WhatIsLikelyWrongIsWarnedOfAndTheBaseWritten) {
  testing::TempFolder folder;
  const std::string description =
      "[rights]\n"
      "[chart]\n"
      "ВСЕ План\n"
      "  50 Касса\n"
      "[kinds]\n"
      "group Виды\n"
      "  kind Оплата\n"
      "    line 60 50\n"
      "    line @50 50\n"
      "[files]\n"
      "form A.RPT\n";
  folder.write("A.RPT", "* Форма в UTF-8\n");
  auto made = make_base(description, folder_file_source(folder.path()), folder.path() / "base");
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_EQ(made->warnings.size(), 5u);
  EXPECT_EQ(made->warnings[0].line, 0u);
  EXPECT_NE(made->warnings[0].message.find("ни одного пользователя"), std::string::npos);
  EXPECT_EQ(made->warnings[1].line, 3u);
  EXPECT_NE(made->warnings[1].message.find("ищут корень с кодом План"), std::string::npos);
  EXPECT_EQ(made->warnings[2].line, 8u);
  EXPECT_NE(made->warnings[2].message.find("счета 60 нет"), std::string::npos);
  EXPECT_EQ(made->warnings[3].line, 9u);
  EXPECT_NE(made->warnings[3].message.find("у счета 50 нет субсчетов"), std::string::npos);
  EXPECT_EQ(made->warnings[4].line, 11u);
  EXPECT_NE(made->warnings[4].message.find("допишите utf-8"), std::string::npos);
  EXPECT_TRUE(platform::exists(folder.path() / "base" / "CAS.RUL"));
}

// The sample's posting program is the one the test builder writes for its bases.
TEST(MakeBase, TheSamplesTaFactProgramIsTheBuilders) {
  testing::TempFolder folder;
  ASSERT_TRUE(make_base(sample_description(), sample_file_source(), folder.path() / "sample"));
  ASSERT_TRUE(write_ta_fact_program(folder.path()));
  EXPECT_EQ(platform::read_file(folder.path() / "sample" / "TAFACT.RPT"),
            platform::read_file(folder.path() / "TAFACT.RPT"));
}

// The example of docs/BASE-FORMAT.md, with the sample's files its text copies, is made as it
// stands, without a warning.
TEST(MakeBase, TheExampleOfTheFormatsDocumentIsMade) {
  const std::string doc = testing::read_text(QOR_TEST_SOURCE_DIR "/../docs/BASE-FORMAT.md");
  const std::size_t section = doc.find("## An example");
  ASSERT_NE(section, std::string::npos);
  const std::size_t start = doc.find("```text\n", section);
  ASSERT_NE(start, std::string::npos);
  const std::size_t end = doc.find("```\n", start + 8);
  const std::string example = doc.substr(start + 8, end - start - 8);
  testing::TempFolder folder;
  auto made = make_base(example, sample_file_source(), folder.path() / "shop");
  ASSERT_TRUE(made) << made.error().line << ": " << made.error().message;
  EXPECT_TRUE(made->warnings.empty()) << made->warnings[0].message;
  EXPECT_EQ(made->users, 2u);
  EXPECT_EQ(made->accounts, 5u);
  EXPECT_EQ(made->kinds, 3u);
}

}  // namespace
}  // namespace qor
