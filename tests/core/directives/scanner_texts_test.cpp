// The quoted texts and lexical errors of the arguments of the modify directives.
#include "core/directives/scanner_texts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/dispatcher/save_accounts.hpp"
#include "core/dispatcher/update_markers.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/base/journal_modifier.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/encoding.hpp"
#include "shared/stop_flag.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/stores/state_files.hpp"
#include "support/modify_fixture.hpp"
#include "support/skips.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;

// A lone dot both begins and ends with the dot and still is not quoted, because two separate dots
// are needed. Unquoted text strips to an empty string, just as the quoted empty text does, so the
// content alone cannot tell them apart and is_dot_quoted has to be asked.
TEST(DotQuotes, QuotedTextsAndLexErrors) {
  struct Case {
    std::string text;
    bool quoted;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"··", true, ""},     {"·", false, ""},      {"·Касса·", true, "Касса"},
      {"Касса", false, ""}, {"·Касса", false, ""}, {"· ·", true, " "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_dot_quoted(c.text), c.quoted) << c.text;
    EXPECT_EQ(strip_dot_quotes(c.text), c.content) << c.text;
  }
  // The error must show as soon as the scanner is made, before anything else is read from it: a
  // plus before a letter and a text without its closing dot are errors, a letter outside the Latin
  // alphabet is not.
  for (const auto& [text, error] : std::vector<std::pair<std::string, bool>>{
           {"A +x", true}, {"A ·abc", true}, {"A ·a·", false}, {"A Ж", false}}) {
    CharScanner scanner = char_scanner_new(text);
    EXPECT_EQ(is_lex_error(scanner), error) << text;
  }
}

}  // namespace
}  // namespace qor
