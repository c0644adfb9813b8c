// The text of an operation's document by its key.
#include "core/directives/documents.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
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

using testing::answer_text;

// With report_missing off, a missing document is answered with the key and a blank, as for
// CAAA-002; with it on, the same key gives E-71. An empty key and MAAA-001 give E-71 even with it
// off. Keys holding slashes end in these same two replies.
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
    DirectiveAnswer answer;
    // The call succeeds in all these cases: a missing document is reported in the answer's text,
    // not as a failed result. Each row starts from a fresh answer, so no text carries over.
    ASSERT_TRUE(read_document_text(dir(), answer, c.key, c.report_missing));
    EXPECT_EQ(answer_text(answer), c.answer) << c.key;
  }
}

}  // namespace
}  // namespace qor
