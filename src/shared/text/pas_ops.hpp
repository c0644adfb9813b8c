// Text operations on characters of UTF-8 texts: Pascal-style copy and search counting positions
// from 1, blank replacement, form file names, and the fields between "·" marks of request lines,
// directive arguments and journal operation texts. None of them fails: a missing part gives an
// empty text. The layout of an operation text is shared/text/operation_text.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

// The field mark "·" (U+00B7, Cp866 byte 0xFA).
inline constexpr std::string_view kDotMark = "\u00B7";

// Pascal Copy: `count` characters from position `index` (the first is 1); an index of 0 or less
// shortens the count by 1 - index.
std::string pas_copy(std::string_view text, std::int32_t index, std::int32_t count);
// The same part as a view of `text`.
std::string_view pas_copy_view(std::string_view text, std::int32_t index, std::int32_t count);
// Pascal Pos: the position (from 1) of the first occurrence of `sub` in `text`; 0 when there is
// none or `sub` is empty.
std::int32_t pas_pos(std::string_view sub, std::string_view text);
// Every blank (U+0020) replaced by `fill`, or removed when `fill` is empty.
std::string replace_blanks(std::string_view text, std::string_view fill);
// The file name of a form: ASCII letters upper-cased and ".RPT" appended unless the name, without
// trailing blanks, is empty or already ends with it.
std::string rpt_file_name(std::string_view name);

// The texts between successive marks; the parts before the first and after the last are left out.
std::vector<std::string> dot_fields(std::string_view text);
// The field after the first mark, up to the next mark or the end; empty without a mark.
std::string dot_field_1(std::string_view text);
// The field after the second mark, up to the next mark or the end; empty without a second mark.
std::string dot_field_2(std::string_view text);

struct OperationTextKey {
  std::string operation_number;
  std::string month_letter;
};
// The key of an operation text; both empty when the text is not one (of the full length, with
// the mark before the key).
OperationTextKey operation_text_key(std::string_view text);
// The description part of an operation text (of the full length, with the marks before the stamp
// and before the key): the characters before the last mark ahead of the stamp's, or the whole
// text when there is no such mark or it is not an operation text.
std::string operation_text_head(std::string_view text);

}  // namespace qor
