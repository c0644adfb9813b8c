// Form sources: which files count as enciphered, what the decryption routine says about them,
// the Cp866 lines written and read, the compile of one file, and the system form texts.
#include "shared/forms/form_sources.hpp"

#include <gtest/gtest.h>

#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "shared/forms/system_forms.hpp"
#include "shared/lang/program/compiler.hpp"

namespace qor {
namespace {

constexpr std::string_view kNoDecryption = "Форма зашифрована (ENIGMA): расшифровка недоступна.";

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(FormSources, EncipheredOnlyWhenTheMarkFollowsTheFirstLineFeed) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"* title\nEN..1234\n", true},
      {"* title\r\nEN..1234\r\n", true},      // the CR before the LF does not matter
      {"* title\nplain\nEN..1234\n", false},  // a mark after a later LF means nothing
      {"EN..1234", false},                    // one line without LF
      {"* title\nEN.", false},                // fewer than four bytes after the LF
      {"* title\nEN..", true},
      {"* title\nen..1234\n", false},
  };
  for (const auto& [text, enciphered] : cases) {
    EXPECT_EQ(is_enciphered_form(bytes_of(text)), enciphered) << text;
  }
}

TEST(FormSources, DecryptionRoutineNamesWhatIsWrong) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"* title\nplain\n", "RPT-файл не зашифрован ENIGMA."},
      {"* title\nEN..key", "Повреждён заголовок зашифрованного RPT-файла."},
      {"* title\nEN..\n0A1B\n", "Повреждён заголовок зашифрованного RPT-файла."},
      {"* title\r\nEN..\r\n", "Повреждён заголовок зашифрованного RPT-файла."},
      {"* title\nEN..key\n", kNoDecryption},
      {"* title\r\nEN..key\r\n0a1b 2C3d\r\n", kNoDecryption},
  };
  for (const auto& [text, message] : cases) {
    const auto plain = read_enigma_rpt(bytes_of(text));
    ASSERT_FALSE(plain) << text;
    EXPECT_EQ(plain.error(), message) << text;
  }
}

TEST(FormSources, PlainLinesStopAtEndOfFileByte) {
  testing::TempFolder folder;
  const auto path = folder.write("A.RPT", "one\r\ntwo\x1Athree\r\n");
  EXPECT_EQ(read_form_source(path), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(read_text_file(path), (std::vector<std::string>{"one", "two"}));
}

TEST(FormSources, EncipheredFormIsRefusedByTheRoutineText) {
  testing::TempFolder folder;
  const auto path = folder.write("E.RPT", "* title\r\nEN..key\r\n0a1b\r\n");
  // Before the first dispatcher the slot is empty; afterwards it holds the routine, and both
  // refuse a well-formed enciphered file with the same text.
  install_form_decrypt_hook(read_enigma_rpt);
  install_form_decrypt_hook(nullptr);  // a second install changes nothing
  EXPECT_EQ(form_decrypt_hook(), &read_enigma_rpt);
  const auto lines = read_form_source(path);
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error().message, kNoDecryption);
  const auto compiled = compile_source_file(path, nullptr, nullptr);
  ASSERT_FALSE(compiled);
  EXPECT_EQ(compiled.error(), (CompileError{std::string(kNoDecryption), 0, 0}));
}

TEST(FormSources, MissingFileIsACompileErrorAtLineZero) {
  testing::TempFolder folder;
  const auto compiled = compile_source_file_bare(folder.path() / "NONE.RPT");
  ASSERT_FALSE(compiled);
  EXPECT_EQ(compiled.error().line, 0u);
  EXPECT_EQ(compiled.error().position, 0u);
  EXPECT_NE(compiled.error().message.find("NONE.RPT"), std::string::npos);
}

TEST(FormSources, Cp866LinesEndInCrLf) {
  Bytes out;
  write_cp866_line(out, "");
  EXPECT_EQ(out, bytes_of("\r\n"));
  out.clear();
  write_cp866_line(out, "Да€");
  EXPECT_EQ(out, to_cp866_bytes("Да?") + bytes_of("\r\n"));
}

TEST(FormSources, RequestProgramsGetNamesOfTheirOwnOutsideTheListing) {
  testing::TempFolder folder;
  const std::vector<Bytes> lines = {bytes_of("x = 1"), bytes_of("")};
  const auto first = write_request_program(folder.path(), lines);
  const auto second = write_request_program(folder.path(), std::nullopt);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->parent_path(), folder.path() / "_QORRUN_");
  EXPECT_EQ(platform::read_file(*first), bytes_of("x = 1\r\n\r\n"));
  EXPECT_EQ(platform::read_file(*second), Bytes());
  EXPECT_FALSE(platform::exists(folder.path() / "TEMP~~~~.RPT"));
  remove_request_program(*first);
  EXPECT_FALSE(platform::exists(*first));
}

TEST(SystemForms, NamesInAnyLetterCaseOnly) {
  EXPECT_EQ(system_form_source("__sys004"), system_form_source("__SYS004"));
  for (std::string_view other : {"__SYS007", "__SYS00", "__SYS0000", "SYS000", ""}) {
    EXPECT_FALSE(system_form_source(other)) << other;
  }
}

TEST(SystemForms, Sys000TextAndTitles) {
  const auto text = system_form_source("__SYS000");
  ASSERT_TRUE(text);
  const Bytes bytes = to_cp866_bytes(*text);
  EXPECT_EQ(bytes.size(), 346u);
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 23);
  EXPECT_EQ(std::count(text->begin(), text->end(), '\r'), 23);
  EXPECT_TRUE(text->ends_with(" Нет  ta-фактов  для этой опеpации\r\n!\r\n"));
  const std::vector<std::size_t> widths = {29, 16, 19, 14, 24, 36, 32};
  for (std::size_t n = 0; n < kSystemFormCount; ++n) {
    EXPECT_EQ(system_form_title(n), "*" + std::string(widths[n] - 1, ' '));
    EXPECT_TRUE(
        system_form_source(kSystemFormNames[n])->starts_with(system_form_title(n) + "\r\n"));
  }
}

// The built-in text of __SYS000 is the system's own, byte for byte.
TEST(SystemForms, Sys000IsTheSystemText) {
  EXPECT_EQ(system_form_source("__SYS000"),
            "*                            \r\n"
            "? O опеpация\r\n"
            " Дебет     Кpедит            Сумма\r\n"
            "rewind facts\r\n"
            "X=0\r\n"
            ":LOOP\r\n"
            "search ta ?A, ?S, 0, ?K, ??, O\r\n"
            "! [success] = 0\r\n"
            "goto QUIT\r\n"
            "!\r\n"
            "AS=0\r\n"
            "! [pa *A] = 'План'\r\n"
            "AS=[as *A]\r\n"
            "! AS = 0\r\n"
            "X=X+1\r\n"
            "S=[sn S,13,2] \r\n"
            " ^^^^^^^^A ^^^^^^^^K ^^^^^^^^^^^^S\r\n"
            "!\r\n"
            "goto LOOP\r\n"
            ":QUIT\r\n"
            "! X = 0\r\n"
            " Нет  ta-фактов  для этой опеpации\r\n"
            "!\r\n");
}

// Every text ends each of its lines in CR LF and nowhere else, holds only characters of the
// code page the forms are read in, and compiles as a form.
TEST(SystemForms, EveryTextIsAFormOfCp866Lines) {
  for (std::string_view name : kSystemFormNames) {
    const std::optional<std::string> text = system_form_source(name);
    ASSERT_TRUE(text) << name;
    EXPECT_TRUE(text->ends_with("\r\n")) << name;
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text->find("\r\n", start)) != std::string::npos; start = end + 2) {
      lines.push_back(text->substr(start, end - start));
      EXPECT_EQ(lines.back().find_first_of("\r\n"), std::string::npos)
          << name << ": " << lines.back();
    }
    EXPECT_EQ(start, text->size()) << name;
    EXPECT_EQ(cp866_to_string(to_cp866_bytes(*text)), *text) << name;
    const CompileResult program = compile_coefficient(lines, kFormMode, nullptr);
    EXPECT_TRUE(program) << name << " " << (program ? "" : program.error().message);
  }
}

}  // namespace
}  // namespace qor
