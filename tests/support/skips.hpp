// What a test needs of the system that a Windows run under wine may lack. A test that needs it
// asks here first and is skipped with the reason when it is missing; it never fakes it.
#pragma once

#include <gtest/gtest.h>

namespace qor::testing {

// True when the system makes symbolic links (tried once, in the temporary folder).
bool symbolic_links_work();

}  // namespace qor::testing

#define QOR_SKIP_WITHOUT_SYMLINKS()                                                       \
  do {                                                                                    \
    if (!::qor::testing::symbolic_links_work()) {                                         \
      GTEST_SKIP() << "this system makes no symbolic links (wine does not)";              \
    }                                                                                     \
  } while (false)
