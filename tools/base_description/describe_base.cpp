/*
 * Turns a data directory into the text of a base description. describe_base runs the helpers in
 * turn: the rights lines, the chart, the operation kinds and the directory listing go into one
 * BaseDescription, which is printed below a fixed head and then parsed back as a check. The chart
 * and the kinds are walked recursively from node 0, and a month-data flag passes by reference
 * through the chart walk. What the description cannot carry gathers in left_out; an error from a
 * helper ends the work with no partial result.
 */
#include "base_description/describe_base.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "base_description/description.hpp"
#include "base_description/description_text.hpp"
#include "core/dispatcher/base_file_reader.hpp"
#include "platform/fs.hpp"
#include "server/engine_loaders.hpp"
#include "shared/base/file_names.hpp"
#include "shared/base/rights.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/text_util.hpp"

namespace qor {
namespace {

// Each line begins with "#" because parse_description lets only comments and blank lines stand
// before the first section header.
constexpr std::string_view kHead =
    "# Описание базы qor-server (qor-make-base --describe). Его не несут: месяцы журнала (*.F4Z),\n"
    "# факты (FACTS.B), экстрапараметры (EXTRA.B), EXTRD.DAT, обороты и остатки счетов по\n"
    "# месяцам, документы (TXA) и прочие файлы базы. База, сделанная по нему (qor-make-base\n"
    "# ОПИСАНИЕ КАТАЛОГ --files БАЗА), - новая база с этими правами, планом счетов, видами\n"
    "# операций и файлами, а не копия описанной.\n";

using description_text::ascii_upper;

Result<void> describe_rights(const std::filesystem::path& dir, BaseDescription& out) {
  auto bytes = read_base_file(base_file_path(dir, kRightsFileName));
  if (!bytes) return fail(bytes.error());
  // The parsed table is dropped: parsing serves as a check that refuses a malformed rights file,
  // while the description takes its lines from the raw bytes.
  if (auto table = parse_rights(*bytes, 12); !table) return fail(table.error());
  out.rights_lines = rights_file_lines(*bytes);
  // read_rights drops trailing blank lines too, so cutting them here keeps what is printed equal
  // to what is read back; blank lines in the middle stay.
  while (!out.rights_lines.empty() && trim_blanks(out.rights_lines.back()).empty()) {
    out.rights_lines.pop_back();
  }
  return {};
}

// True when a month is pending or when a monthly debit, credit or extra value differs from zero. A
// NaN counts as data as well, since NaN != 0.0 holds.
bool holds_month_data(const AccountRecord& record) {
  bool any = record.pending_month() != 0;
  for (int month = 1; month <= 12; ++month) {
    any = any || record.rest.month_debit(month) != 0.0 || record.rest.month_credit(month) != 0.0;
    for (int param = 1; param <= kExtraParams; ++param) {
      any = any || record.rest.extra_month_value(param, month) != 0.0;
    }
  }
  return any;
}

// Copies an account and, recursively, those below it; depth is 0 for the root, 1 for a first-level
// account and 2 for its sub-account. month_data is only ever raised, so one account with monthly
// figures leaves it true for the whole chart.
Result<DescribedAccount> describe_account(const AccountTree& tree, std::size_t index, int depth,
                                          bool& month_data) {
  const AccountNode& node = tree.node(index);
  DescribedAccount account;
  account.code = node.code;
  account.name = node.record.rest.name();
  account.attribute = node.record.attribute();
  for (int param = 1; param <= kExtraParams; ++param) {
    // Parameters count from 1 and the arrays from 0: parameter 9 goes to slot 8.
    account.extra_names[param - 1] = extra_param_name(node.record.rest, param);
    const double base = node.record.rest.extra_base(param);
    if (!std::isfinite(base)) {
      return fail(fmt::format("у счета {} база экстрапараметра {} не число", node.code, param));
    }
    account.extra_bases[param - 1] = base;
  }
  month_data = month_data || holds_month_data(node.record);
  // The root and accounts with sub-accounts leave the opening absent, and their balance is not
  // tested for being finite either.
  if (depth > 0 && node.children.empty()) {
    const double opening = node.record.opening_balance();
    if (!std::isfinite(opening)) return fail(fmt::format("у счета {} остаток не число", node.code));
    account.opening = opening;
  }
  for (std::size_t child : node.children) {
    auto sub = describe_account(tree, child, depth + 1, month_data);
    if (!sub) return fail(sub.error());
    account.subaccounts.push_back(std::move(*sub));
  }
  return account;
}

DescribedKindNode describe_kind(const CasTree& tree, std::size_t index) {
  const CasNode& node = tree.node(index);
  DescribedKindNode out;
  out.name = node.name;
  out.text = node.text;
  // Starts false for a node without children, so an empty group comes out as kGroup and not as
  // kKind. A single child that is no leaf also clears it: two lines and one group give kGroup.
  bool all_lines = !node.children.empty();
  for (const CasChild& child : node.children) {
    out.children.push_back(describe_kind(tree, child.index));
    all_lines = all_lines && tree.node(child.index).leaf;
  }
  out.type = node.leaf   ? KindNodeType::kLine
             : all_lines ? KindNodeType::kKind
                         : KindNodeType::kGroup;
  return out;
}

bool is_regular(const std::filesystem::path& path) {
  const auto info = platform::file_info(path);
  return info && info->type == platform::EntryType::kFile;
}

// The forms, libraries and help texts of the folder, and what else it holds.
Result<void> describe_files(const std::filesystem::path& dir, BaseDescription& out,
                            std::vector<std::string>& left_out) {
  auto entries = platform::list_directory(dir);
  if (!entries) return fail(entries.error());
  static const std::set<std::string> kCarried = {
      std::string(kRightsFileName), std::string(kAccountFileName), std::string(kCasFileName)};
  const std::vector<std::string> help_names = help_file_names();
  std::vector<DescribedFile> help;
  for (const platform::DirEntry& entry : *entries) {
    const std::string upper = ascii_upper(entry.name);
    const std::filesystem::path path = dir / entry.name;
    if (kCarried.contains(upper)) continue;
    // freeacnt counts as A and K look for it: by its name in lower case, which a Windows folder
    // finds in any case.
    if (upper == ascii_upper(kFreeAccountsFile) &&
        platform::file_info(dir / kFreeAccountsFile).has_value()) {
      out.freeacnt = true;
      continue;
    }
    // Just one level of this folder is read. A plain file of the same name fails the directory
    // test and ends up in left_out.
    if (upper == kHelpDir && platform::is_directory(path)) {
      auto texts = platform::list_directory(path);
      if (!texts) return fail(texts.error());
      for (const platform::DirEntry& text : *texts) {
        const std::string name = ascii_upper(text.name);
        const bool known =
            std::find(help_names.begin(), help_names.end(), name) != help_names.end();
        if (known && is_regular(path / text.name)) {
          help.push_back({BaseFileKind::kHelp, name, false, 0});
        } else {
          left_out.push_back(fmt::format("{}/{}", entry.name, text.name));
        }
      }
      continue;
    }
    const bool form = upper.ends_with(".RPT") && upper != kTempRptName;
    // A name that passes both tests is written as a library, in line with check_file_kind, which
    // refuses a library listed as a form.
    const bool library =
        upper == kLibraryRptFile || upper.ends_with(fmt::format(".{}", kLibraryExtension));
    if ((form || library) && is_regular(path)) {
      out.files.push_back(
          {library ? BaseFileKind::kLibrary : BaseFileKind::kForm, entry.name, false, 0});
    } else {
      left_out.push_back(entry.name);
    }
  }
  // Sorted by position in help_names, so the order does not depend on how the directory lists its
  // entries. Each name was found in that list before it was added, so neither search runs off the
  // end.
  std::sort(help.begin(), help.end(), [&](const DescribedFile& a, const DescribedFile& b) {
    return std::find(help_names.begin(), help_names.end(), a.name) <
           std::find(help_names.begin(), help_names.end(), b.name);
  });
  out.files.insert(out.files.end(), help.begin(), help.end());
  return {};
}

}  // namespace

std::string_view description_head() { return kHead; }

Result<DescribedBase> describe_base(const std::filesystem::path& dir) {
  BaseDescription description;
  if (auto rights = describe_rights(dir, description); !rights) return fail(rights.error());
  auto chart = load_account_file(base_file_path(dir, kAccountFileName));
  if (!chart) return fail(chart.error());
  // In code order, as A keeps the accounts and a base made again has them.
  sort_subaccounts(*chart, 0);
  bool month_data = false;
  auto root = describe_account(*chart, 0, 0, month_data);
  if (!root) return fail(root.error());
  description.chart = std::move(*root);
  auto kinds = load_cas_rules(base_file_path(dir, kCasFileName));
  if (!kinds) return fail(kinds.error());
  if (kinds->node(0).leaf) return fail("корень видов операций — проводка, а не группа");
  description.kinds = describe_kind(*kinds, 0);
  DescribedBase described;
  if (auto files = describe_files(dir, description, described.left_out); !files) {
    return fail(files.error());
  }
  if (month_data)
    described.left_out.push_back(fmt::format("обороты по месяцам в {}", kAccountFileName));
  described.text = std::string(kHead) + "\n" + print_description(description);
  if (auto again = parse_description(described.text); !again) {
    return fail(fmt::format("описание этой базы не прочесть (строка {} описания: {})",
                            again.error().line, again.error().message));
  }
  return described;
}

}  // namespace qor
