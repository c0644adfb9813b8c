/*
 * Resolves account references to a name or to a yes or no, asking the AccountRefSource for posting
 * texts, named references and chart codes.
 */
#include "shared/lang/builtins/account_refs.hpp"

#include "shared/text/pas_ops.hpp"

namespace qor {
namespace {

// 'D', 'K' or 'P' for exactly "$D", "$K" or "$P"; 0 otherwise.
char posting_ref(std::string_view ref) {
  if (ref.size() == 2 && ref[0] == '$' && (ref[1] == 'D' || ref[1] == 'K' || ref[1] == 'P')) {
    return ref[1];
  }
  return 0;
}

// The chart's own spelling of the code wins over the one given.
std::optional<std::string> plain_code(const AccountRefSource& source, std::string code) {
  if (!source.has_chart()) return std::nullopt;
  if (auto stored = source.chart_code(code)) return stored;
  return code;
}

}  // namespace

std::optional<std::string> host_account_name(const AccountRefSource& source, std::string_view ref) {
  // The posting text is returned whole, without a chart lookup.
  if (char which = posting_ref(ref)) return source.posting_text(which);
  if (ref == "%") return std::string("%");
  if (ref == "#") return source.loop_account_code();
  if (ref.starts_with('@')) {
    return plain_code(source, source.named_ref(ref.substr(1)).value_or(std::string()));
  }
  return plain_code(source, replace_blanks(ref, ""));
}

bool host_account_exists(const AccountRefSource& source, std::string_view ref) {
  std::string code;
  if (char which = posting_ref(ref)) {
    // Only the first ten characters of a posting text are looked up.
    code = pas_copy(source.posting_text(which), 1, 10);
  } else {
    code = replace_blanks(ref, "");
    // Blanks go first, so "@ab c" asks for the name "abc". An unknown name becomes an empty code,
    // which does not exist even without a chart.
    if (code.starts_with('@')) code = source.named_ref(code.substr(1)).value_or(std::string());
  }
  if (code.empty()) return false;
  if (!source.has_chart()) return true;
  return source.chart_code(code).has_value();
}

}  // namespace qor
