// Directive B: only an administrator interrupts the running work.
#include <gtest/gtest.h>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/batch_transaction.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "core/messages.hpp"
#include "core/test_users.hpp"
#include "platform/temp_folder.hpp"
#include "shared/banner.hpp"
#include "shared/encoding.hpp"
#include "shared/posting/cas_tree_compiler.hpp"
#include "support/dispatcher_fixture.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

using dispatcher_testing::DispatcherTest;

using Lines = std::vector<std::string>;

// The generation is read once, before either request, and both checks compare against it. CLERK's
// request has to come first: after ADMIN's interrupt, raised_since(before) would be true whatever
// CLERK's request did.
TEST_F(DispatcherTest, InterruptOnlyFromAnAdministrator) {
  BasicDispatcher d = build();
  const std::uint64_t before = d.services.interrupt->generation();
  run(d, "CLERK", "K2", "B");
  EXPECT_FALSE(d.services.interrupt->raised_since(before));
  // The lower-case b is taken as the same directive, and a successful interrupt answers with no
  // lines at all.
  EXPECT_EQ(run(d, "ADMIN", "K1", "b"), Lines{});
  EXPECT_TRUE(d.services.interrupt->raised_since(before));
}

}  // namespace
}  // namespace qor
