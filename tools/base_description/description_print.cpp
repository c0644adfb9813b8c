// The writer of a description: what parse_description reads back to the same value. Attributes
// that a new account has anyway are left out, accounts come in the order they stand.
#include <fmt/format.h>

#include <bit>

#include "base_description/description.hpp"
#include "base_description/description_text.hpp"
#include "shared/base/records/acnt_rest_record.hpp"

namespace qor {
namespace {

namespace text = description_text;

// Two spaces a level. Only equal indentation among siblings matters to indent_tree, so the step
// could change, but it must stay above zero.
std::string indent(int depth) { return std::string(2 * static_cast<std::size_t>(depth), ' '); }

// Compares bits, not values: -0.0 differs from 0.0 here and so still gets its line.
bool same_number(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The inverse of read_attribute_value: a byte without a word of its own is written as "#" and its
// decimal value, so 200 becomes "#200".
std::string attribute_text(Byte attribute) {
  switch (attribute) {
    case kAttributePassive:
      return "-1";
    case kAttributeDebit:
      return "0";
    case kAttributeActive:
      return "1";
    case kAttributeNew:
      return "2";
    case 0:
      return "none";
    default:
      return fmt::format("#{}", attribute);
  }
}

// A code holding "=" is quoted, so that its line never reads as an attribute.
std::string code_text(std::string_view code) {
  // Unquoted, a code such as 50=1 would be split by attribute_word into the word 50 and a value.
  if (code.find('=') == std::string_view::npos) return text::write_word(code);
  return text::write_quoted(code);
}

// Attributes and subaccounts both stand at depth + 1, because indent_tree wants everything below
// one line to start in the same column. An empty code or name comes out as "", which keeps its
// place on the line.
void print_account(const DescribedAccount& account, int depth, std::string& out) {
  out +=
      indent(depth) + code_text(account.code) + " " + text::write_value(account.name, "=") + "\n";
  const std::string inner = indent(depth + 1);
  if (account.opening && !same_number(*account.opening, 0.0)) {
    out += fmt::format("{}BA = {}\n", inner, text::write_number(*account.opening));
  }
  // The default depends on the depth, so the same attribute may be written at one level and left
  // out at another.
  if (account.attribute && *account.attribute != default_attribute(depth)) {
    out += fmt::format("{}AA = {}\n", inner, attribute_text(*account.attribute));
  }
  for (int param = 1; param <= kExtraParams; ++param) {
    const auto& name = account.extra_names[param - 1];
    // An unset name and an empty one both give no line.
    if (name && !name->empty()) {
      out += fmt::format("{}NP{} = {}\n", inner, param, text::write_value(*name));
    }
    const auto& base = account.extra_bases[param - 1];
    if (base && !same_number(*base, default_extra_base(param))) {
      out += fmt::format("{}BP{} = {}\n", inner, param, text::write_number(*base));
    }
  }
  for (const DescribedAccount& sub : account.subaccounts) print_account(sub, depth + 1, out);
}

// The node's text goes out as a line one level deeper, ahead of the children and in their column.
void print_kind_node(const DescribedKindNode& node, int depth, std::string& out) {
  static constexpr std::string_view kWords[] = {"group", "kind", "line"};
  // The words are picked by the enum's numeric value, so their order must follow KindNodeType.
  out += fmt::format("{}{} {}\n", indent(depth), kWords[static_cast<int>(node.type)],
                     text::write_value(node.name));
  if (node.text)
    out += fmt::format("{}text {}\n", indent(depth + 1), text::write_value(*node.text));
  for (const DescribedKindNode& child : node.children) print_kind_node(child, depth + 1, out);
}

}  // namespace

// Both trees start at depth 0, since the reader refuses an indented root. The rights lines are
// copied as they stand, without quoting.
std::string print_description(const BaseDescription& description) {
  std::string out = "[rights]\n";
  for (const std::string& line : description.rights_lines) out += line + "\n";
  out += "\n[chart]\n";
  print_account(description.chart, 0, out);
  out += "\n[kinds]\n";
  print_kind_node(description.kinds, 0, out);
  // With no files and no freeacnt the section's heading is left out too.
  if (!description.files.empty() || description.freeacnt) {
    out += "\n[files]\n";
    static constexpr std::string_view kWords[] = {"form", "library", "help"};
    for (const DescribedFile& file : description.files) {
      out += fmt::format("{} {}{}\n", kWords[static_cast<int>(file.kind)], file.name,
                         file.from_utf8 ? " utf-8" : "");
    }
    if (description.freeacnt) out += "freeacnt\n";
  }
  return out;
}

}  // namespace qor
