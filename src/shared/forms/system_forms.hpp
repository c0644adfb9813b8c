// The seven report forms built into the server, named __SYS000 to __SYS006: every base lists
// them, and the form runner compiles them from these texts before it would look for a file. The
// texts are form files of their own (shared/forms/system/SYS00N.RPT), built into the library.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qor {

inline constexpr std::size_t kSystemFormCount = 7;

// The names in list order.
inline constexpr std::array<std::string_view, kSystemFormCount> kSystemFormNames = {
    "__SYS000", "__SYS001", "__SYS002", "__SYS003", "__SYS004", "__SYS005", "__SYS006"};

// The source text (CR LF line ends, the last line too) of the system form of that name, ASCII
// letter case ignored; none for any other name.
std::optional<std::string> system_form_source(std::string_view name);

// The title of system form n (0..6): its first line, an asterisk and blanks.
std::string system_form_title(std::size_t n);

}  // namespace qor
