// The two trees of a description: the chart of accounts and the operation kinds, each read by
// indentation, every line checked against the fields of the files it goes into.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "base_description/description_reading.hpp"
#include "shared/base/records/acnt_rest_record.hpp"
#include "shared/encoding.hpp"
#include "shared/text_util.hpp"

namespace qor::description_reading {
namespace {

namespace text = description_text;
using text::ascii_upper;

// The limits of the files' fields, in characters.
constexpr std::size_t kCodeChars = 10;
constexpr std::size_t kAccountNameChars = 100;
constexpr std::size_t kExtraNameChars = 14;
constexpr std::size_t kGroupNameChars = 25;
constexpr std::size_t kLineNameChars = 48;
constexpr std::size_t kNodeTextChars = 200;
// Counted for the direct children of one node; text lines do not count, as they become no node.
constexpr std::size_t kGroupChildren = 15;

DescriptionResult<void> check_length(std::size_t line, std::string_view what,
                                     std::string_view value, std::size_t most) {
  // Counts characters, not bytes: a Cyrillic letter takes two bytes in UTF-8 but counts as one. A
  // text of exactly the limit passes.
  if (utf8_length(value) <= most) return {};
  return mistake(line, fmt::format("{} длиннее {} знаков: «{}»", what, most, value));
}

// Chart.

enum class Item { kOpening, kAttribute, kExtraName, kExtraBase };

// BA and AA leave param at 0, so only the NP and BP cases may use param - 1 as an index.
struct ItemName {
  Item item;
  int param = 0;  // 1..9 for NPn and BPn
};

// Names are matched without regard to ASCII case, while the messages quote the word as it was
// written.
DescriptionResult<ItemName> read_item_name(std::size_t line, std::string_view word) {
  const std::string upper = ascii_upper(word);
  if (upper == "BA") return ItemName{Item::kOpening};
  if (upper == "AA") return ItemName{Item::kAttribute};
  if (upper.size() > 2 && (upper.starts_with("NP") || upper.starts_with("BP")) &&
      std::all_of(upper.begin() + 2, upper.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const std::string_view digits = std::string_view(upper).substr(2);
    // Leading zeros are dropped: NP07 leaves "7" and is parameter 7. NP0 leaves nothing and NP10
    // leaves two digits, so both fail the one-digit test below.
    const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size());
    const std::string_view number = digits.substr(first);
    if (number.size() != 1) {
      return mistake(line, fmt::format("экстрапараметры нумеруют от 1 до 9: {}", word));
    }
    return ItemName{upper[0] == 'N' ? Item::kExtraName : Item::kExtraBase, number[0] - '0'};
  }
  return mistake(line,
                 fmt::format("неизвестный атрибут {} (бывают BA, AA, NP1..NP9, BP1..BP9)", word));
}

// Accepts the words that attribute_text writes, plus "none" in any case. The signs and digits are
// compared as text, so 01 is not 1.
DescriptionResult<Byte> read_attribute_value(std::size_t line, std::string_view value) {
  if (ascii_upper(value) == "NONE") return Byte{0};
  if (value.starts_with('#')) {
    const auto number = text::read_number(value.substr(1));
    // The range is tested before the cast to int, so the cast cannot overflow; the last comparison
    // then refuses fractions such as #1.5.
    if (number && *number >= 0 && *number <= 255 && *number == static_cast<int>(*number)) {
      return static_cast<Byte>(*number);
    }
  }
  const std::pair<std::string_view, Byte> values[] = {{"-1", kAttributePassive},
                                                      {"0", kAttributeDebit},
                                                      {"1", kAttributeActive},
                                                      {"2", kAttributeNew}};
  for (const auto& [written, byte] : values) {
    if (value == written) return byte;
  }
  return mistake(line,
                 fmt::format("AA бывает -1, 0, 1, 2 (как в A), none или #байт, а не «{}»", value));
}

// Whether the line is an attribute: a word of letters and digits, then "=".
std::optional<std::string_view> attribute_word(std::string_view content) {
  // A quoted code is an account's whatever follows it, which is what lets the writer protect a
  // code holding "=".
  if (content.starts_with('"')) return std::nullopt;
  // Both BA=5 and BA = 5 give the word BA. A line such as 50 Cash = till is no attribute, because
  // the first thing after its word is not "=".
  const std::size_t end = std::min(content.find_first_of(" ="), content.size());
  const std::string_view rest = trim_leading_blanks(content.substr(end));
  if (end == 0 || !rest.starts_with('=')) return std::nullopt;
  return content.substr(0, end);
}

// Fills one field of the account from a line that attribute_word has recognised. The word must be
// the start of the line's content, as the value is found by skipping its length, then the blanks
// and the "=".
DescriptionResult<void> read_attribute(const Indented& line, std::string_view word,
                                       DescribedAccount& account) {
  auto item = read_item_name(line.number, word);
  if (!item) return std::unexpected(item.error());
  const std::string_view value =
      trim_blanks(trim_leading_blanks(line.content.substr(word.size())).substr(1));
  if (value.empty()) return mistake(line.number, fmt::format("после {} = нет значения", word));
  // Each case asks this before it reads its value, so a second BA is reported as a repetition even
  // if its number is also malformed. The fields being optional is what tells a given zero from
  // nothing given.
  const auto repeated = [&](bool given) -> DescriptionResult<void> {
    if (!given) return {};
    return mistake(line.number, fmt::format("{} для счета {} уже задан", word, account.code));
  };
  switch (item->item) {
    case Item::kOpening: {
      if (auto again = repeated(account.opening.has_value()); !again) return again;
      auto number = at_line(line.number, text::read_number(value));
      if (!number) return std::unexpected(number.error());
      account.opening = *number;
      // Whether an account may have an opening at all is known only after the whole chart is read,
      // so the line is kept for the message read_chart may then give.
      account.opening_line = line.number;
      return {};
    }
    case Item::kAttribute: {
      if (auto again = repeated(account.attribute.has_value()); !again) return again;
      auto byte = read_attribute_value(line.number, value);
      if (!byte) return std::unexpected(byte.error());
      account.attribute = *byte;
      return {};
    }
    case Item::kExtraName: {
      auto& slot = account.extra_names[item->param - 1];
      if (auto again = repeated(slot.has_value()); !again) return again;
      // Goes through read_value, so a quoted name can keep outer blanks, and "" sets an empty name
      // where a bare nothing was refused above.
      auto name = at_line(line.number, text::read_value(value));
      if (!name) return std::unexpected(name.error());
      if (auto checked =
              check_text(line.number, "наименование экстрапараметра", *name, kExtraNameChars);
          !checked) {
        return checked;
      }
      slot = std::move(*name);
      return {};
    }
    case Item::kExtraBase: {
      auto& slot = account.extra_bases[item->param - 1];
      if (auto again = repeated(slot.has_value()); !again) return again;
      auto number = at_line(line.number, text::read_number(value));
      if (!number) return std::unexpected(number.error());
      slot = *number;
      return {};
    }
  }
  return {};
}

// Reads the code as a word and the rest of the line as the name. Only the root may have an empty
// code, written as "".
DescriptionResult<DescribedAccount> read_account_line(const Indented& line, bool root) {
  auto word = at_line(line.number, text::read_word(line.content));
  if (!word) return std::unexpected(word.error());
  auto name = at_line(line.number, text::read_value(word->rest));
  if (!name) return std::unexpected(name.error());
  DescribedAccount account;
  account.code = std::move(word->word);
  account.name = std::move(*name);
  account.line = line.number;
  if (account.code.empty() && !root) return mistake(line.number, "у счета нет кода");
  // An unquoted word ends at the first blank, so this can catch only a quoted code.
  if (account.code.find(' ') != std::string::npos) {
    return mistake(line.number, fmt::format("в коде счета пробел: «{}»", account.code));
  }
  if (auto checked = check_text(line.number, "код счета", account.code, kCodeChars); !checked) {
    return std::unexpected(checked.error());
  }
  if (auto checked = check_text(line.number, "наименование счета", account.name, kAccountNameChars);
      !checked) {
    return std::unexpected(checked.error());
  }
  return account;
}

// While lines are being read, accounts stay in a flat list and refer to their parent by index,
// which remains valid when the vector grows; pointers would not.
struct FlatAccount {
  DescribedAccount account;
  int parent = -1;  // index among the flat accounts
};

// Builds the tree from the flat list by looking for entries whose parent is index, so subaccounts
// keep the order of their lines. A parent stands before its children in the list, which is why the
// recursion ends.
DescribedAccount assemble_account(std::vector<FlatAccount>& flat, int index) {
  // The account is moved out, so all checks on the flat list must be done before this. The parent
  // indexes are untouched and still guide the search below.
  DescribedAccount account = std::move(flat[index].account);
  for (std::size_t i = 0; i < flat.size(); ++i) {
    if (flat[i].parent == index) {
      account.subaccounts.push_back(assemble_account(flat, static_cast<int>(i)));
    }
  }
  return account;
}

// Operation kinds.

DescriptionResult<DescribedKindNode> read_kind_line(const Indented& line, std::string_view keyword,
                                                    std::string_view rest) {
  DescribedKindNode node;
  node.line = line.number;
  const std::string word = ascii_upper(keyword);
  // Group and kind names share this limit; only the LINE branch replaces it.
  std::size_t most = kGroupNameChars;
  std::string_view what = "наименование группы";
  if (word == "GROUP") {
    node.type = KindNodeType::kGroup;
  } else if (word == "KIND") {
    node.type = KindNodeType::kKind;
    what = "наименование вида операций";
  } else if (word == "LINE") {
    node.type = KindNodeType::kLine;
    most = kLineNameChars;
    what = "описание проводки";
  } else {
    return mistake(line.number,
                   fmt::format("неизвестное слово {} (бывают group, kind, line, text)", keyword));
  }
  auto name = at_line(line.number, text::read_value(rest));
  if (!name) return std::unexpected(name.error());
  if (auto checked = check_text(line.number, what, *name, most); !checked) {
    return std::unexpected(checked.error());
  }
  node.name = std::move(*name);
  return node;
}

struct FlatNode {
  DescribedKindNode node;
  int parent = -1;
};

// Works as assemble_account does: it empties the flat entries it visits and keeps the children in
// line order.
DescribedKindNode assemble_node(std::vector<FlatNode>& flat, int index) {
  DescribedKindNode node = std::move(flat[index].node);
  for (std::size_t i = 0; i < flat.size(); ++i) {
    if (flat[i].parent == index) node.children.push_back(assemble_node(flat, static_cast<int>(i)));
  }
  return node;
}

DescriptionResult<void> read_node_text(const Indented& line, std::string_view rest,
                                       DescribedKindNode& node) {
  // Tested before the value is read, so a second text is refused even if it equals the first.
  if (node.text) return mistake(line.number, "у узла уже есть текст");
  auto value = at_line(line.number, text::read_value(rest));
  if (!value) return std::unexpected(value.error());
  // A quoted text of blanks alone is refused as well. The trimming serves only this test; the
  // value is stored with its blanks.
  if (trim_blanks(*value).empty()) return mistake(line.number, "текст узла пуст");
  if (auto checked = check_text(line.number, "текст узла", *value, kNodeTextChars); !checked) {
    return checked;
  }
  node.text = std::move(*value);
  return {};
}

// These rules need all children of a node to be known, so they are checked once on the finished
// flat list, before assembly moves the nodes out. A group without children passes; a kind needs at
// least one line.
DescriptionResult<void> check_kind_children(const std::vector<FlatNode>& flat) {
  for (std::size_t i = 0; i < flat.size(); ++i) {
    const DescribedKindNode& node = flat[i].node;
    std::size_t children = 0;
    for (const FlatNode& child : flat) {
      if (child.parent != static_cast<int>(i)) continue;
      // The sixteenth child is the one reported, at its own line, not at the parent's.
      if (++children > kGroupChildren) {
        return mistake(child.node.line,
                       fmt::format("в группе больше {} узлов: столько в записи не помещается",
                                   kGroupChildren));
      }
      if (node.type == KindNodeType::kKind && child.node.type != KindNodeType::kLine) {
        return mistake(child.node.line,
                       "в виде операций (kind) только проводки (line); группа с группами — group");
      }
    }
    if (node.type == KindNodeType::kKind && children == 0) {
      return mistake(node.line, "у вида операций нет ни одной проводки (line)");
    }
  }
  return {};
}

}  // namespace

// Cp866 has one byte per character, so once the first check has passed, the limit in characters is
// also the limit in bytes.
DescriptionResult<void> check_text(std::size_t line, std::string_view what, std::string_view value,
                                   std::size_t most) {
  if (auto cp866 = at_line(line, text::check_cp866(value)); !cp866) return cp866;
  return check_length(line, what, value, most);
}

// Keeps a stack of the lines that can still take children, from the root down to the latest line.
// With indents 0, 2, 4, 2 the last line closes the 4 and the first 2 and becomes a second child of
// the root. With 0, 4, 2 it closes the 4 but fails, as the root's children already start at column
// 4.
DescriptionResult<std::vector<TreeLine>> indent_tree(const std::vector<Indented>& lines) {
  struct Frame {
    int entry;
    std::size_t indent;
    // Set by the first child; every later child of the same line must match it.
    std::optional<std::size_t> content_indent;
    int depth;
  };
  std::vector<TreeLine> tree;
  std::vector<Frame> open;
  for (const Indented& line : lines) {
    if (tree.empty()) {
      if (line.indent != 0)
        return mistake(line.number, "первая строка раздела пишется без отступа");
      // The entries point into the caller's vector, so it must outlive the tree and not be resized
      // meanwhile.
      tree.push_back({&line, -1, 0});
      open.push_back({0, 0, std::nullopt, 0});
      continue;
    }
    // Past this point the indent is above zero, so the loop below stops at the root at the latest
    // and the stack does not run empty.
    if (line.indent == 0) {
      return mistake(line.number, "корень раздела один: всё, что ниже него, пишут с отступом");
    }
    while (open.back().indent >= line.indent) open.pop_back();
    Frame& parent = open.back();
    if (!parent.content_indent) parent.content_indent = line.indent;
    if (*parent.content_indent != line.indent) {
      return mistake(line.number,
                     "неровный отступ: строки, что относятся к одной строке выше, начинают с "
                     "одного столбца");
    }
    const int entry = static_cast<int>(tree.size());
    tree.push_back({&line, parent.entry, parent.depth + 1});
    // The reference parent points into open and may dangle once this call has grown the vector, so
    // it must not be used afterwards.
    open.push_back({entry, line.indent, std::nullopt, parent.depth + 1});
  }
  return tree;
}

// Reads the lines in order into a flat list, attaching attributes to their account as they come,
// then checks the openings, and only then builds the tree.
DescriptionResult<DescribedAccount> read_chart(const std::vector<Indented>& lines) {
  auto tree = indent_tree(lines);
  if (!tree) return std::unexpected(tree.error());
  std::vector<FlatAccount> flat;
  std::vector<int> account_of(tree->size(), -1);  // tree line -> flat account, -1: attribute
  std::map<std::string, std::size_t> lines_of_codes;
  for (std::size_t i = 0; i < tree->size(); ++i) {
    const TreeLine& entry = (*tree)[i];
    const Indented& line = *entry.line;
    // Turns the parent's tree line into its place in flat. The result is -1 both for the root and
    // for a line below an attribute; the next test tells them apart by entry.parent.
    const int parent = entry.parent < 0 ? -1 : account_of[entry.parent];
    if (entry.parent >= 0 && parent < 0) {
      return mistake(line.number, "под строкой атрибута не пишут других строк");
    }
    // The first line is taken as an account even if it looks like an attribute, since there is
    // nothing yet to attach one to.
    if (const auto word = attribute_word(line.content); word && entry.parent >= 0) {
      if (auto read = read_attribute(line, *word, flat[parent].account); !read) {
        return std::unexpected(read.error());
      }
      continue;
    }
    // The root has depth 0, accounts 1 and subaccounts 2. Attribute lines were handled above, so a
    // subaccount's attributes at depth 3 are not caught here.
    if (entry.depth > 2) {
      return mistake(line.number,
                     "у субсчета не бывает субсчетов: план держит два уровня счетов под корнем");
    }
    auto account = read_account_line(line, entry.parent < 0);
    if (!account) return std::unexpected(account.error());
    // Codes are unique over the whole chart, the root's included, and are compared exactly, so
    // case matters. The map keeps the line of the first use for the message.
    if (const auto [at, fresh] = lines_of_codes.emplace(account->code, line.number); !fresh) {
      return mistake(line.number,
                     fmt::format("счет {} уже есть (строка {})", account->code, at->second));
    }
    // Must be taken before the push, when the size is still the index the new account will get.
    account_of[i] = static_cast<int>(flat.size());
    flat.push_back({std::move(*account), parent});
  }
  // Done after the loop because subaccounts may follow the BA line of their parent. Any given
  // opening counts, so BA = 0 on an account with subaccounts is refused too.
  for (std::size_t i = 0; i < flat.size(); ++i) {
    const DescribedAccount& account = flat[i].account;
    if (!account.opening) continue;
    if (flat[i].parent < 0) {
      return mistake(account.opening_line,
                     "у корня нет своего остатка: его остаток — сумма остатков счетов");
    }
    const bool has_children = std::any_of(flat.begin(), flat.end(), [&](const FlatAccount& a) {
      return a.parent == static_cast<int>(i);
    });
    if (has_children) {
      return mistake(
          account.opening_line,
          fmt::format("у счета {} есть субсчета: его остаток — сумма их остатков", account.code));
    }
  }
  // The first line is stored as an account or ends the read, so index 0 is the root.
  return assemble_account(flat, 0);
}

// Follows the same steps as read_chart, with text lines in the role of attributes: they fill a
// field of their parent and get no flat entry of their own.
DescriptionResult<DescribedKindNode> read_kinds(const std::vector<Indented>& lines) {
  auto tree = indent_tree(lines);
  if (!tree) return std::unexpected(tree.error());
  std::vector<FlatNode> flat;
  std::vector<int> node_of(tree->size(), -1);  // tree line -> flat node, -1: a text line
  for (std::size_t i = 0; i < tree->size(); ++i) {
    const TreeLine& entry = (*tree)[i];
    const Indented& line = *entry.line;
    auto word = at_line(line.number, text::read_word(line.content));
    if (!word) return std::unexpected(word.error());
    const int parent = entry.parent < 0 ? -1 : node_of[entry.parent];
    if (entry.parent >= 0 && parent < 0) {
      return mistake(line.number, "под строкой текста не пишут других строк");
    }
    // Handled before the node rules below, so a text may stand under a line node, where other
    // nodes are refused.
    if (ascii_upper(word->word) == "TEXT") {
      if (parent < 0) return mistake(line.number, "первая строка раздела — корень: group ИМЯ");
      if (auto read = read_node_text(line, word->rest, flat[parent].node); !read) {
        return std::unexpected(read.error());
      }
      continue;
    }
    auto node = read_kind_line(line, word->word, word->rest);
    if (!node) return std::unexpected(node.error());
    if (parent < 0 && node->type != KindNodeType::kGroup) {
      return mistake(line.number, "корень видов операций — группа: group ИМЯ");
    }
    // Refusing this here means check_kind_children need not look at the children of line nodes.
    if (parent >= 0 && flat[parent].node.type == KindNodeType::kLine) {
      return mistake(line.number, "под проводкой (line) пишут только ее текст (text)");
    }
    node_of[i] = static_cast<int>(flat.size());
    flat.push_back({std::move(*node), parent});
  }
  // Has to come before assemble_node, which moves the nodes out of flat and would leave nothing to
  // check.
  if (auto checked = check_kind_children(flat); !checked) return std::unexpected(checked.error());
  return assemble_node(flat, 0);
}

}  // namespace qor::description_reading
