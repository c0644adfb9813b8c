#include "shared/posting/rules_outliner.hpp"

#include <gtest/gtest.h>

#include "shared/posting/cas_tree_compiler.hpp"

namespace qor {
namespace {

const std::string I(1, '\x11');
const std::string M(1, '\x10');

CasNode node_named(std::string name, bool leaf) {
  CasNode node;
  node.name = std::move(name);
  node.leaf = leaf;
  return node;
}

// Trees written node by node; every posting line is given its compiled description.
class TreeBuilder {
 public:
  // The root takes index 0, so callers pass 0 as the parent of a top-level group.
  TreeBuilder() { nodes_.push_back(node_named("Виды", false)); }

  std::size_t group(std::size_t parent, std::string name,
                    std::optional<std::string> text = std::nullopt) {
    CasNode node = node_named(std::move(name), false);
    node.text = std::move(text);
    return add(parent, std::move(node));
  }
  std::size_t line(std::size_t parent, std::string name, CompiledOperation op) {
    CasNode node = node_named(std::move(name), true);
    node.compiled = std::make_shared<CompiledOperation>(std::move(op));
    return add(parent, std::move(node));
  }
  // A leaf whose compiled pointer stays empty, the state that the death test needs.
  std::size_t uncompiled_line(std::size_t parent, std::string name) {
    return add(parent, node_named(std::move(name), true));
  }
  CasTree tree() const { return CasTree(nodes_); }

 private:
  // The parent must already be in nodes_, because its index is used without a check. Children are
  // numbered from 1 in the order they are added: the first child of a node gets {1, index}, the
  // second {2, index}.
  std::size_t add(std::size_t parent, CasNode node) {
    node.parent = parent;
    nodes_.push_back(std::move(node));
    const std::size_t index = nodes_.size() - 1;
    // This reference is taken after the push_back, which may move the nodes and would leave an
    // earlier reference dangling.
    auto& children = nodes_[parent].children;
    children.push_back({static_cast<int>(children.size()) + 1, index});
    return index;
  }
  std::vector<CasNode> nodes_;
};

// Fields other than the two accounts keep their defaults, and a test changes those it is about.
CompiledOperation op(std::string debit, std::string credit) {
  CompiledOperation o;
  o.debit = std::move(debit);
  o.credit = std::move(credit);
  return o;
}

// Root "Виды" with groups Склад (kinds Приход, Расход) and Касса (kind Выдача).
CasTree shop_tree() {
  TreeBuilder b;
  const std::size_t store = b.group(0, "Склад");
  const std::size_t in = b.group(store, "Приход");
  b.line(in, "@41 @60", op("@41", "@60"));
  const std::size_t out = b.group(store, "Расход");
  b.line(out, "@90 @41", op("@90", "@41"));
  const std::size_t cash = b.group(0, "Касса");
  const std::size_t pay = b.group(cash, "Выдача");
  b.line(pay, "@71 @50", op("@71", "@50"));
  return b.tree();
}

TEST(RulesOutline, BranchListDecidesTheFirstLevels) {
  // The "@" is dropped from the account lines, and the posting lines' own names do not appear.
  // Account 41 occurs under both kinds because the list of accounts already shown starts afresh
  // for each kind.
  const std::vector<std::string> store = {
      I + "Склад",          I + I + "Приход",     I + I + I + M,
      I + I + I + M + "41", I + I + I + M + "60", I + I + "Расход",
      I + I + I + M,        I + I + I + M + "90", I + I + I + M + "41"};
  const std::vector<std::string> cash = {I + "Касса", I + I + "Выдача", I + I + I + M,
                                         I + I + I + M + "71", I + I + I + M + "50"};
  // The root heading is put in front even with no parts, so join({}) means that no branch was
  // selected and the root alone remains.
  const auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all = {"Виды"};
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Case {
    const char* what;
    std::vector<BranchEntry> branches;
    std::vector<std::string> lines;
  };
  // An entry without a match does not end the search: "Нет" is passed over and "Касса" still
  // selects its group. "ALL" in second place adds nothing to the "Касса" before it.
  const std::vector<Case> cases = {
      {"ALL", {{"ALL", "", ""}}, join({store, cash})},
      {"ALL folded", {{"all", "", ""}}, join({store, cash})},
      {"ALL not first", {{"Касса", "", ""}, {"ALL", "", ""}}, join({cash})},
      {"empty list", {}, join({})},
      {"one group", {{"Склад", "", ""}}, join({store})},
      {"second entry", {{"Нет", "", ""}, {"Касса", "", ""}}, join({cash})},
      {"case folded", {{"склад", "", ""}}, join({store})},
      {"two levels",
       {{"Склад", "Расход", ""}},
       join({{I + "Склад", I + I + "Расход", I + I + I + M, I + I + I + M + "90",
              I + I + I + M + "41"}})},
      {"empty first level matches nothing", {{"", "Расход", ""}}, join({})},
  };
  const CasTree tree = shop_tree();
  for (const Case& c : cases) {
    EXPECT_EQ(outline_cas_tree_lines(tree, c.branches), c.lines) << c.what;
  }
}

TEST(RulesOutline, AccountLinesOfOneKind) {
  // The operation comes in by value, so the change is made to a copy that is then returned.
  const auto with = [](CompiledOperation o, auto&& change) {
    change(o);
    return o;
  };
  struct Case {
    const char* what;
    std::vector<CompiledOperation> ops;
    std::vector<std::string> lines;  // after the marker, without the kind's indentation
    std::string marker = M;
  };
  // Accounts without "@" get no line. The first number and the multiline mark go to the first
  // account that does: "@60" shows 2 and "@62" shows 3, but with a plain "60" the credit shows 2
  // and the 3 is left out. With 0 and 4 neither line has a number.
  const std::vector<Case> cases = {
      {"pragma pair and multiline on the debit line",
       {with(op("@60", "@62"),
             [](auto& o) {
               o.pragma1 = 2;
               o.pragma2 = 3;
               o.multiline = true;
             })},
       {M + "60 ·2· multiline", M + "62 ·3·"}},
      {"plain debit: the credit takes the first number and the mark",
       {with(op("60", "@62"),
             [](auto& o) {
               o.pragma1 = 2;
               o.pragma2 = 3;
               o.multiline = true;
             })},
       {M + "62 ·2· multiline"}},
      {"a zero first number is not shown, and the credit takes it",
       {with(op("@60", "@62"),
             [](auto& o) {
               o.pragma1 = 0;
               o.pragma2 = 4;
             })},
       {M + "60", M + "62"}},
      {"one account listed once per kind",
       {op("@60", "@51"), op("@60", "@60"), op("@51", "70")},
       {M + "60", M + "51"}},
      {"hot key shows its name only",
       {with(op("hot", "key"), [](auto& o) { o.hot_key = true; }), op("@10", "@20")},
       {M + M + "hot key F5", M + "10", M + "20"}},
      {"a line using the sum marks the kind",
       {op("60", "51"), with(op("61", "52"), [](auto& o) { o.uses_sum = true; })},
       {},
       M + "$"},
  };
  for (const Case& c : cases) {
    TreeBuilder b;
    const std::size_t kind = b.group(b.group(0, "Группа"), "Вид");
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
      // The name matters for a hot key, since it is what the outline prints; the other names must
      // not turn up in the result.
      const bool hot = c.ops[i].hot_key;
      b.line(kind, hot ? "hot key F5" : "line " + std::to_string(i), c.ops[i]);
    }
    std::vector<std::string> expected = {"Виды", I + "Группа", I + I + "Вид", I + I + I + c.marker};
    for (const std::string& line : c.lines) expected.push_back(I + I + I + line);
    EXPECT_EQ(outline_cas_tree_lines(b.tree(), {{{"ALL", "", ""}}}), expected) << c.what;
  }
}

TEST(RulesOutline, AccountsAreListedAgainUnderTheNextKind) {
  TreeBuilder b;
  b.line(b.group(0, "Первый"), "a", op("@60", "51"));
  b.line(b.group(0, "Второй"), "b", op("@60", "52"));
  EXPECT_EQ(outline_cas_tree_lines(b.tree(), {{{"ALL", "", ""}}}),
            (std::vector<std::string>{"Виды", I + "Первый", I + I + M, I + I + M + "60",
                                      I + "Второй", I + I + M, I + I + M + "60"}));
}

TEST(RulesOutline, MixedGroupGivesItsLineAHeadingAndAnEmptyMarker) {
  TreeBuilder b;
  const std::size_t mixed = b.group(0, "Смесь");
  b.line(b.group(mixed, "Вид"), "a", op("@60", "51"));
  // A posting line beside a group is treated as a kind of its own: its name becomes a heading and
  // the marker follows one level deeper. No account follows, as neither side has "@". A group
  // without children also keeps its marker.
  b.line(mixed, "60 51", op("60", "51"));
  b.group(0, "Пустая");
  EXPECT_EQ(outline_cas_tree_lines(b.tree(), {{{"ALL", "", ""}}}),
            (std::vector<std::string>{"Виды", I + "Смесь", I + I + "Вид", I + I + I + M,
                                      I + I + I + M + "60", I + I + "60 51", I + I + I + M,
                                      I + "Пустая", I + I + M}));
}

TEST(RulesOutline, HeadingsShowTheFirstLineOfTheTextFromItsDot) {
  TreeBuilder b;
  // The heading gets only "·со склада" from this text, while the entry must keep the text whole,
  // second line included.
  const std::string text = "Товары·со склада\rвторая строка";
  b.line(b.group(0, "Отгрузка", text), "a", op("60", "51"));
  const auto entries = outline_cas_tree(b.tree(), {{{"ALL", "", ""}}});
  // Stops here on a wrong size, because the checks below index the entries.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (OutlineEntry{"Виды", std::nullopt, true}));
  EXPECT_EQ(entries[1], (OutlineEntry{I + "Отгрузка·со склада", text, true}));
  EXPECT_EQ(entries[2], (OutlineEntry{I + I + M, std::nullopt, false}));
}

TEST(HeadingSuffix, FromTheFirstDotToTheCarriageReturn) {
  // A carriage return ends the suffix only when it comes after the first dot, so "\rа·б" still
  // gives "·б". Later dots before it stay in the suffix.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},        {"без точки", ""}, {"а·б", "·б"}, {"а·б·в\rг·д", "·б·в"},
      {"\rа·б", "·б"}, {"·\r", "·"},
  };
  for (const auto& [text, suffix] : cases) EXPECT_EQ(heading_suffix(text), suffix) << text;
}

TEST(RulesOutlineDeathTest, UncompiledLineStopsTheProgram) {
  TreeBuilder b;
  b.uncompiled_line(b.group(0, "Вид"), "60 51");
  // The tree is built outside the death statement, so that only the outline call can bring about
  // the expected exit.
  const CasTree tree = b.tree();
  EXPECT_DEATH(outline_cas_tree(tree, {{{"ALL", "", ""}}}),
               "Дерево видов операций не скомпилировано");
}

}  // namespace
}  // namespace qor
