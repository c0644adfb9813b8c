# What the Windows build takes instead of the packages of the native one: Debian ships no mingw
# build of fmt, xxHash or GoogleTest, so fmt and xxHash are used header-only from libfmt-dev and
# libxxhash-dev and GoogleTest is compiled from /usr/src/googletest with the cross compiler.
# Included by the top CMakeLists when the target is Windows.

# Only the fmt folder of /usr/include is put on the include path: the rest of it is the host's
# C library, which must never shadow mingw's.
set(QOR_FMT_INCLUDE ${CMAKE_BINARY_DIR}/fmt-include)
if(NOT EXISTS ${QOR_FMT_INCLUDE}/fmt/format.h)
  if(NOT EXISTS /usr/include/fmt/format.h)
    message(FATAL_ERROR "fmt headers not found: install libfmt-dev")
  endif()
  file(MAKE_DIRECTORY ${QOR_FMT_INCLUDE})
  file(CREATE_LINK /usr/include/fmt ${QOR_FMT_INCLUDE}/fmt SYMBOLIC)
endif()
add_library(qor_fmt_header_only INTERFACE)
target_include_directories(qor_fmt_header_only SYSTEM INTERFACE ${QOR_FMT_INCLUDE})
target_compile_definitions(qor_fmt_header_only INTERFACE FMT_HEADER_ONLY=1)
add_library(fmt::fmt ALIAS qor_fmt_header_only)

# xxHash the same way, and for the same reason only its one header, linked into a folder of its
# own: shared/hash.hpp inlines all of it, so no library is needed.
set(QOR_XXHASH_INCLUDE ${CMAKE_BINARY_DIR}/xxhash-include)
if(NOT EXISTS ${QOR_XXHASH_INCLUDE}/xxhash.h)
  if(NOT EXISTS /usr/include/xxhash.h)
    message(FATAL_ERROR "xxHash header not found: install libxxhash-dev")
  endif()
  file(MAKE_DIRECTORY ${QOR_XXHASH_INCLUDE})
  file(CREATE_LINK /usr/include/xxhash.h ${QOR_XXHASH_INCLUDE}/xxhash.h SYMBOLIC)
endif()
add_library(qor_xxhash INTERFACE)
target_include_directories(qor_xxhash SYSTEM INTERFACE ${QOR_XXHASH_INCLUDE})

find_package(Threads REQUIRED)

if(QOR_TESTS)
  set(QOR_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian googletest)")
  if(NOT EXISTS ${QOR_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${QOR_GOOGLETEST_SOURCE}: install googletest")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${QOR_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(t gtest gtest_main gmock gmock_main)
    # GoogleTest is not ours: its own warnings never fail our build.
    target_compile_options(${t} PRIVATE -Wno-error)
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
  endforeach()
endif()
