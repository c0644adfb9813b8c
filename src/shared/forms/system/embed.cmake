# Writes the C++ source that holds the system forms' texts: each form file of this folder (UTF-8)
# becomes one string of escaped bytes with CR LF line ends, whatever line ends the checkout gave
# it, the last line ended too. Every byte is written as an escape, so the compiler's source
# character set never touches the texts. Run at build time:
#   cmake -DOUT=<file.cpp> -DDIR=<this folder> -P embed.cmake
set(FORMS)
foreach(n RANGE 0 6)
  list(APPEND FORMS ${DIR}/SYS00${n}.RPT)
endforeach()
set(rows "")
foreach(form IN LISTS FORMS)
  file(READ "${form}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${hex}")
  string(REPLACE "\\x0d" "" bytes "${bytes}")
  if(NOT bytes MATCHES "\\\\x0a$")
    string(APPEND bytes "\\x0a")
  endif()
  string(REPLACE "\\x0a" "\\x0d\\x0a" bytes "${bytes}")
  string(LENGTH "${bytes}" length)
  math(EXPR size "${length} / 4")
  get_filename_component(name "${form}" NAME)
  string(APPEND rows "    // ${name}\n    std::string_view(\"${bytes}\", ${size}),\n")
endforeach()
list(LENGTH FORMS count)
file(WRITE "${OUT}.tmp"
  "// Made by src/shared/forms/system/embed.cmake from the form files beside it.\n"
  "#include <array>\n#include <string_view>\n\nnamespace qor {\n\n"
  "extern const std::array<std::string_view, ${count}> kSystemFormTexts;\n"
  "constexpr std::array<std::string_view, ${count}> kSystemFormTexts = {\n${rows}};\n\n"
  "}  // namespace qor\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
