# Writes the C++ source that carries the sample base's folder (its description and the files the
# description names) into qor_sample_base, so that qor-make-sample-base makes the sample wherever
# it runs. Every file becomes one string of escaped bytes exactly as it is in the folder: the
# description reads either line end, and the files it marks utf-8 are re-coded when the base is
# made. Run at build time:
#   cmake -DOUT=<file.cpp> -DDIR=<the folder> -P embed.cmake
file(GLOB_RECURSE files RELATIVE "${DIR}" "${DIR}/*")
list(SORT files)
set(rows "")
foreach(name IN LISTS files)
  file(READ "${DIR}/${name}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${hex}")
  string(LENGTH "${hex}" length)
  math(EXPR size "${length} / 2")
  string(APPEND rows "    {\"${name}\", std::string_view(\"${bytes}\", ${size})},\n")
endforeach()
file(WRITE "${OUT}.tmp"
  "// Made by tools/sample_base/embed.cmake from the folder tools/sample_base/base.\n"
  "#include \"sample_base/sample_files.hpp\"\n\nnamespace qor {\nnamespace {\n\n"
  "constexpr SampleFile kFiles[] = {\n${rows}};\n\n}  // namespace\n\n"
  "const std::span<const SampleFile> kSampleBaseFiles(kFiles);\n\n"
  "}  // namespace qor\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
