#include "shared/forms/system_forms.hpp"

#include "shared/text/rup_compare.hpp"

namespace qor {

// The texts of the form files under shared/forms/system/, in name order, CR LF line ends; made
// at build time (embed.cmake there).
extern const std::array<std::string_view, kSystemFormCount> kSystemFormTexts;

std::string system_form_title(std::size_t n) {
  const std::string_view text = kSystemFormTexts[n];
  return std::string(text.substr(0, text.find("\r\n")));
}

std::optional<std::string> system_form_source(std::string_view name) {
  if (name.size() != 8) return std::nullopt;
  for (std::size_t n = 0; n < kSystemFormCount; ++n) {
    if (eq_ignore_case(name, kSystemFormNames[n])) return std::string(kSystemFormTexts[n]);
  }
  return std::nullopt;
}

}  // namespace qor
