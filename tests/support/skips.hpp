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
// True when one folder holds two names that differ only in case (tried once): POSIX file
// systems do; Windows' and wine's take the second name for the first.
bool names_differing_in_case_work();
// True when the program runs under wine, for what wine alone lacks of Windows.
bool running_under_wine();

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

#define QOR_SKIP_WITHOUT_NAMES_DIFFERING_IN_CASE()                                        \
  do {                                                                                    \
    if (!::qor::testing::names_differing_in_case_work()) {                                \
      GTEST_SKIP() << "this file system holds no two names that differ only in case";     \
    }                                                                                     \
  } while (false)

// For what wine lacks of Windows itself; `why` says what.
#define QOR_SKIP_UNDER_WINE(why)                                                          \
  do {                                                                                    \
    if (::qor::testing::running_under_wine()) GTEST_SKIP() << "wine: " << (why);          \
  } while (false)
