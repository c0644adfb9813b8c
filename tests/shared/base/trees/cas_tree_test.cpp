/*
 * Builds operation-tree files byte by byte and checks how they are read, walked, changed and
 * matched with form files on disk. The tree tests start from raw_cas, which makes one 321-byte
 * record, and join, which strings records together in depth-first order. read_cas_tree numbers its
 * nodes in that same order, so a test addresses a node by its record's place in the file. The
 * tests of two-character codes and word picking need no tree.
 */
#include "shared/base/trees/cas_tree.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "platform/fs.hpp"
#include "shared/encoding.hpp"

namespace qor {
namespace {

// One CAS.RUL record written by hand from the layout table.
Bytes raw_cas(Byte kind, std::string_view name, std::vector<std::int32_t> list = {},
              std::int32_t marker = 0, std::string_view text = "") {
  // Bytes 1 to 4 stay zero. The text area runs from 61 to 260, so a text may take at most 200
  // Cp866 bytes, and a list at most 15 entries: 261 + 4 * 15 = 321.
  Bytes r(kCasRecordSize, 0);
  r[0] = kind;
  const Bytes name_bytes = to_cp866_bytes(name);
  r[5] = static_cast<Byte>(name_bytes.size());
  // The copy stops at 50 bytes because the marker begins at 56; the length byte keeps the full
  // count.
  std::memcpy(r.data() + 6, name_bytes.data(), std::min<std::size_t>(name_bytes.size(), 50));
  std::memcpy(r.data() + 56, &marker, 4);
  const Bytes text_bytes = to_cp866_bytes(text);
  r[60] = static_cast<Byte>(text_bytes.size());
  std::memcpy(r.data() + 61, text_bytes.data(), text_bytes.size());
  for (std::size_t i = 0; i < list.size(); ++i) std::memcpy(r.data() + 261 + 4 * i, &list[i], 4);
  return r;
}

Bytes join(std::initializer_list<Bytes> records) {
  Bytes out;
  for (const Bytes& r : records) out += r;
  return out;
}

std::vector<CasChild> children_of(const CasTree& tree, std::size_t i) {
  return tree.node(i).children;
}

TEST(ReadCasTree, RefusesBrokenFiles) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;
  };
  // A size must be a non-zero multiple of 321; after that, the records present must match those
  // the lists ask for. In the last case the root takes the line, the line's two entries ask for
  // nothing, and the third record is left over: 2 read of 3.
  const std::vector<Case> cases = {
      {"empty", Bytes(), "Размер файла видов операций (0) не кратен размеру записи 321."},
      {"320 bytes", Bytes(320, 0),
       "Размер файла видов операций (320) не кратен размеру записи 321."},
      {"643 bytes", Bytes(643, 0),
       "Размер файла видов операций (643) не кратен размеру записи 321."},
      {"slot without record", raw_cas(0, "root", {1}),
       "Битое дерево видов операций: записей меньше, чем требуют ссылки List."},
      {"record beyond the lists", join({raw_cas(0, "root", {1}), raw_cas(1, "a"), raw_cas(1, "b")}),
       "Битое дерево видов операций: прочитано 2 записей из 3."},
      {"a line's list is not followed",
       join({raw_cas(0, "root", {1}), raw_cas(1, "line", {1, 1}), raw_cas(1, "x")}),
       "Битое дерево видов операций: прочитано 2 записей из 3."},
  };
  for (const Case& c : cases) {
    auto tree = read_cas_tree(c.bytes);
    ASSERT_FALSE(tree.has_value()) << c.what;
    EXPECT_EQ(tree.error().message, c.message) << c.what;
    EXPECT_EQ(tree.error().kind, ErrorKind::kInvalidData) << c.what;
  }
}

TEST(ReadCasTree, RootAlone) {
  // A lone root may be a group (kind 0) or a leaf (kind 1); its empty list asks for no further
  // record.
  for (Byte kind : {Byte{0}, Byte{1}}) {
    auto tree = read_cas_tree(raw_cas(kind, "root"));
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(tree->node_count(), 1u);
    EXPECT_EQ(tree->node(0).leaf, kind != 0);
    EXPECT_FALSE(tree->node(0).parent.has_value());
    EXPECT_EQ(tree->node(0).compiled, nullptr);
  }
}

TEST(ReadCasTree, SlotsDepthFirstAndParents) {
  // root: slots 1 and 3 -> group G (slot 2 -> line L1), line L2.
  const Bytes file = join({raw_cas(0, "root", {1, 0, 7}), raw_cas(0, "G", {0, -5}),
                           raw_cas(1, "L1"), raw_cas(2, "L2", {9})});
  // A non-zero entry fills its slot whatever its value, so 7 and -5 count as 1 does. G takes
  // record 2 for its own child before the root's slot 3 is served, which makes L2 node 3. The 9 in
  // L2 is ignored because a line has no children.
  auto tree = read_cas_tree(file);
  ASSERT_TRUE(tree.has_value()) << tree.error().message;
  // Each pair is the one-based slot, then the node number.
  EXPECT_EQ(children_of(*tree, 0), (std::vector<CasChild>{{1, 1}, {3, 3}}));
  EXPECT_EQ(children_of(*tree, 1), (std::vector<CasChild>{{2, 2}}));
  EXPECT_TRUE(children_of(*tree, 3).empty());
  EXPECT_EQ(tree->node(2).parent, 1u);
  EXPECT_EQ(tree->node(3).parent, 0u);
  EXPECT_EQ(tree->node(2).name, "L1");
  EXPECT_EQ(cas_preorder(*tree), (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(ReadCasTree, NamesAndTexts) {
  const std::string long_name(50, 'n');
  const Bytes file = join(
      {raw_cas(0, long_name, {1, 1, 1, 1}), raw_cas(1, long_name, {}, kCasTextMarker, "  ·Вопрос"),
       raw_cas(1, "blank", {}, kCasTextMarker, "    "),
       raw_cas(1, "unmarked", {}, 31415927, "text"), raw_cas(1, "Счёт", {}, kCasTextMarker, "ok")});
  auto tree = read_cas_tree(file);
  ASSERT_TRUE(tree.has_value()) << tree.error().message;
  // Fifty characters exceed both name limits: the root keeps 25, the other node 48.
  EXPECT_EQ(tree->node(0).name, std::string(25, 'n'));
  EXPECT_EQ(tree->node(1).name, std::string(48, 'n'));
  EXPECT_EQ(tree->node(1).text, "  ·Вопрос");
  // A text needs both the marker and a non-blank character; node 2 lacks the second, node 3 the
  // first.
  EXPECT_FALSE(tree->node(2).text.has_value());
  EXPECT_FALSE(tree->node(3).text.has_value());
  EXPECT_EQ(tree->node(4).name, "Счёт");
  EXPECT_EQ(tree->node(4).text, "ok");
}

TEST(ReadCasTree, DeepFileDoesNotExhaustTheStack) {
  // Each record nests one level below the last, about 64 MB in all, so a reader or walk that
  // recursed per level would run out of stack.
  constexpr std::size_t kDepth = 200000;
  Bytes file;
  file.reserve(kDepth * kCasRecordSize);
  const Bytes group = raw_cas(0, "g", {1});
  for (std::size_t i = 0; i + 1 < kDepth; ++i) file += group;
  file += raw_cas(1, "leaf");
  auto tree = read_cas_tree(file);
  ASSERT_TRUE(tree.has_value()) << tree.error().message;
  EXPECT_EQ(tree->node_count(), kDepth);
  EXPECT_EQ(tree->node(kDepth - 1).parent, kDepth - 2);
  EXPECT_EQ(cas_preorder(*tree).size(), kDepth);
}

TEST(CasNodeMut, CopiesASharedVector) {
  auto tree = read_cas_tree(join({raw_cas(0, "root", {1}), raw_cas(1, "a")}));
  ASSERT_TRUE(tree.has_value());
  // This copy shares its nodes with the original until cas_node_mut separates them, so the write
  // below must not show through it.
  const CasTree kept = *tree;
  cas_node_mut(*tree, 1).name = "changed";
  EXPECT_EQ(kept.node(1).name, "a");
  EXPECT_EQ(tree->node(1).name, "changed");
  EXPECT_FALSE(kept.shares_nodes_with(*tree));
}

TEST(SetTwoCharCode, StoresTwoBytesAt11And12) {
  struct Case {
    std::string text;
    Byte b11, b12;
  };
  for (const Case& c :
       std::vector<Case>{{"Ab", 'A', 'b'}, {"Жук", 0x86, 0xE3}, {"x", 'x', 0}, {"", 0, 0}}) {
    std::array<Byte, 26> field;
    // A non-zero filler reveals a write to neighbours 10 and 13, and proves that a short text
    // stores real zeros: "x" gives 'x', 0.
    field.fill(0x55);
    set_two_char_code(field, c.text);
    EXPECT_EQ(field[11], c.b11) << c.text;
    EXPECT_EQ(field[12], c.b12) << c.text;
    EXPECT_EQ(field[10], 0x55);
    EXPECT_EQ(field[13], 0x55);
  }
}

TEST(ThirdWord, BlankSeparatedWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"создать документ ПКО", "ПКО"}, {"  a   b    c  d", "c"}, {"a b", ""}, {"", ""}};
  // A run of blanks separates like a single one, leading blanks are skipped, and fewer than three
  // words give an empty result.
  for (const auto& [text, word] : cases) EXPECT_EQ(third_word(text), word) << text;
}

struct TestFormEntry {
  std::string name;
  std::uint32_t kind = 0;
};

TEST(MarkDocumentForms, MarksTheFirstEntryOfAnExistingForm) {
  const auto dir =
      std::filesystem::temp_directory_path() /
      ("cas_tree_forms_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  // A failed ASSERT returns before the cleanup at the end, so an earlier run may have left files
  // here.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(platform::write_file(dir / "pko.rpt", std::string_view("x")));
  ASSERT_TRUE(platform::write_file(dir / "RKO.RPT", std::string_view("x")));

  const Bytes file = join({raw_cas(0, "root", {1, 1}), raw_cas(0, "kind", {1, 1, 1, 1, 1}),
                           raw_cas(1, "создать документ pko"),
                           raw_cas(1, "Создать документ RKO"),     // capital С: no mark
                           raw_cas(1, "create document missing"),  // no such file
                           raw_cas(1, "напечатать документ rko"),  // no "create" word
                           raw_cas(1, "create"), raw_cas(1, "a b RKO.RPT create документ")});
  auto tree = read_cas_tree(file);
  ASSERT_TRUE(tree.has_value()) << tree.error().message;
  // PKO comes from the third word "pko", upper-cased and found as pko.rpt. RKO comes only from the
  // root's second slot, where the word already carries its extension and "create" stands after it.
  EXPECT_EQ(document_form_names(*tree, 0, dir), (std::vector<std::string>{"PKO", "RKO"}));

  // Trailing blanks in a name do not prevent a match, and only the first match is marked, so the
  // second PKO stays 0.
  std::vector<TestFormEntry> forms = {{"OTHER"}, {"PKO  "}, {"PKO"}, {"RKO"}};
  mark_document_forms(*tree, 0, dir, forms);
  EXPECT_EQ(forms[0].kind, 0u);
  EXPECT_EQ(forms[1].kind, kDocumentFormKind);
  EXPECT_EQ(forms[2].kind, 0u);
  EXPECT_EQ(forms[3].kind, kDocumentFormKind);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qor
