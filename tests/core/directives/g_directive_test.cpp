// Directive G: the program lines of the request run as its program.
#include <gtest/gtest.h>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/directives/form_fixture.hpp"
#include "core/dispatcher/balance_rebuild.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "core/test_users.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "shared/forms/form_entry.hpp"
#include "shared/forms/response_cache.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

using form_testing::FormDirectivesTest;

using Lines = std::vector<std::string>;

// A request for directive G carries its argument between middle dots and its program in the header
// as CP866 lines. The question line takes the argument 5 into aa, and the next line prints it
// right-aligned in the four places of ^^aa, hence four spaces before the 5. Without program lines
// the same request answers nothing.
TEST_F(FormDirectivesTest, RequestProgramsSeeTheRequestLines) {
  BasicDispatcher d = build();
  DirectiveRequest r = request(d, "ADMIN", "K1", "G ·5·");
  r.header.program_lines =
      std::vector<Bytes>{to_cp866_bytes("? aa Сколько?"), to_cp866_bytes("итого ^^aa")};
  EXPECT_EQ(answer_text_lines(answer(d, r)), Lines{"итого    5"});
  r.header.program_lines.reset();
  EXPECT_EQ(answer_text_lines(answer(d, r)), Lines{});
}

}  // namespace
}  // namespace qor
