// The description of a base that qor-make-base reads and `--describe` prints (docs/BASE-FORMAT.md
// is its reference, the sample base's description its example): UTF-8 text in four sections.
//
//   [rights]  the text of _RIGHTS_.QOR itself, line by line (a line that begins with "#" is a
//             comment of the description, trailing empty lines are dropped)
//   [chart]   the chart of accounts as a tree by indentation: the root first, then first-level
//             accounts and their sub-accounts, each "CODE NAME", with the attributes that A's
//             edit form sets on lines of their own below it ("BA = 1500", "AA = -1", "NP1 = Курс",
//             "BP1 = 2.5")
//   [kinds]   the tree of operation kinds by indentation: "group NAME", "kind NAME" (a group of
//             posting lines only), "line DESCRIPTION" (a posting line), "text TEXT" (the text of
//             the node above)
//   [files]   "form NAME", "library NAME", "help NAME" (copied from a folder, or with the word
//             utf-8 after the name re-coded from UTF-8 text), and "freeacnt"
//
// Outside [rights] a line whose first non-blank character is "#" is a comment and blank lines
// count for nothing. A text (a code, a name, a text) is written as it stands, or between double
// quotes with the escapes \" \\ \t \r \n \xHH where it begins or ends with a blank, begins with a
// quote or holds a control character. The parser refuses a mistake with its line; it knows the
// limits of the files (lengths, two levels of accounts, 15 children of a group, Cp866) but not
// what only the base as a whole can tell (make_base checks that).
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/bytes.hpp"

namespace qor {

inline constexpr int kExtraParams = 9;

// One account of the chart: the root, a first-level account or a sub-account. An attribute that
// is absent keeps what a new account has (AddSubaccount's record).
struct DescribedAccount {
  std::string code;
  std::string name;
  std::size_t line = 0;  // of the description
  std::optional<double> opening;
  std::size_t opening_line = 0;
  std::optional<Byte> attribute;  // the record's byte
  std::array<std::optional<std::string>, kExtraParams> extra_names;
  std::array<std::optional<double>, kExtraParams> extra_bases;
  std::vector<DescribedAccount> subaccounts;
};

enum class KindNodeType { kGroup, kKind, kLine };

// A node of the tree of operation kinds: a group, an operation kind (a group whose children are
// all posting lines) or a posting line, whose name is its posting description.
struct DescribedKindNode {
  KindNodeType type = KindNodeType::kGroup;
  std::string name;
  std::optional<std::string> text;
  std::size_t line = 0;
  std::vector<DescribedKindNode> children;
};

enum class BaseFileKind { kForm, kLibrary, kHelp };

// A file copied into the base: NAME of the data directory (a help text: HELP\NAME), taken from
// the same name below the folder of the files (HELP/NAME for a help text).
struct DescribedFile {
  BaseFileKind kind = BaseFileKind::kForm;
  std::string name;
  bool from_utf8 = false;  // the source is UTF-8 text, written in Cp866 with CR LF line ends
  std::size_t line = 0;
};

struct BaseDescription {
  std::vector<std::string> rights_lines;         // the rights file's lines, without line ends
  std::vector<std::size_t> rights_line_numbers;  // the description's line of each
  DescribedAccount chart;                        // the root
  DescribedKindNode kinds;                       // the root, a group
  std::vector<DescribedFile> files;
  bool freeacnt = false;
};

struct DescriptionError {
  std::size_t line = 0;  // 1-based; 0 for the description as a whole
  std::string message;
};

template <typename T>
using DescriptionResult = std::expected<T, DescriptionError>;

DescriptionResult<BaseDescription> parse_description(std::string_view text);

// The description in the form parse_description reads back to the same value (line numbers
// aside), without the comment lines of a head.
std::string print_description(const BaseDescription& description);

// The file name of a help text of HELP (HELP.HLP and the letters' files), as ? reads them.
std::vector<std::string> help_file_names();

// The attribute a new account has: "н" for a first-level account, the byte 0 for the root and a
// sub-account.
Byte default_attribute(int depth);
// The base of an extra parameter (1..9) in a new account: 1.0 for parameter 9, else 0.
double default_extra_base(int param);

}  // namespace qor
