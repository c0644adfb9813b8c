// What a test needs of the system that a Windows run under wine may lack. A test that needs it
// asks here first and is skipped with the reason when it is missing; it never fakes it.
#pragma once

#include <gtest/gtest.h>

namespace qor::testing {

// True when the system makes symbolic links (tried once, in the temporary folder).
bool symbolic_links_work();
// True when a file held open can be replaced by a rename (tried once): POSIX systems and
// Windows 10 1607 on can; wine cannot.
bool held_files_can_be_replaced();

}  // namespace qor::testing

#define QOR_SKIP_WITHOUT_SYMLINKS()                                                       \
  do {                                                                                    \
    if (!::qor::testing::symbolic_links_work()) {                                         \
      GTEST_SKIP() << "this system makes no symbolic links (wine does not)";              \
    }                                                                                     \
  } while (false)

#define QOR_SKIP_UNLESS_HELD_FILES_REPLACEABLE()                                          \
  do {                                                                                    \
    if (!::qor::testing::held_files_can_be_replaced()) {                                  \
      GTEST_SKIP() << "this system cannot replace a file held open (wine cannot)";        \
    }                                                                                     \
  } while (false)
