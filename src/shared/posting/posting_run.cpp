// Running one operation: the walk of its CasArr path through the tree of operation kinds, then
// the posting lines of the kind reached, once or once per sub-account of a branch loop.
#include <fmt/format.h>

#include <cstring>
#include <string>
#include <utility>

#include "shared/base/records/journal_record.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/chars.hpp"
#include "shared/encoding.hpp"
#include "shared/posting/posting.hpp"
#include "shared/posting/posting_internal.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/text/fst_format.hpp"
#include "shared/text/rup_compare.hpp"

namespace qor {
namespace {

using posting::kBadKind;

// Runs one operation: resets what the previous one left in the context, follows the levels of the
// record down the tree of kinds, and posts the lines of the node where the descent stops.
// PathWalker does the descent and leaves its results in the context: current_node, next_level, the
// branch account of a "#" level and the variables answered by "?" levels. An empty branch account
// then means one pass of post_operation, any other a pass for each sub-account. Failures travel
// through context.error, which run_operation clears first and returns last.
constexpr std::string_view kBranchTwice =
    "Ошибка: ветвь-цикл встpечается в этом виде опеpации более одного pаза";
constexpr std::string_view kBranchNoAccount =
    "Ошибка: в описании ветви-цикла после знака # нет имени счета";
constexpr std::string_view kEmptyQuestion = " Пустая стpока вопpоса";
constexpr std::string_view kQuestionFirst =
    " После ? должно идти имя пеpеменной (с латинской буквы)";
constexpr std::string_view kQuestionSecond =
    " Втоpой символ пеpеменной должен быть латинской буквой или цифpой";
constexpr std::string_view kQuestionBlank = " После имени пеpеменной должен идти пpобел";
constexpr std::string_view kBranchMissing = "Ошибка: отсутствует упомянутый в ветви-цикле счет {}";
constexpr std::string_view kBranchSubaccount =
    "Ошибка: в ветви-цикле упомянут не счет, а субсчет {}";
constexpr std::string_view kBranchLeaf =
    "Ошибка: упомянутый в ветви-цикле счет {} не имеет субсчетов";

constexpr std::uint16_t kMonthCell = variable_cell('M', 'C');
// A question level starts with a length byte and ten name bytes, so the two characters of its
// variable stand at 11 and 12.
constexpr std::size_t kLevelCodeOffset = 11;
constexpr std::size_t kLevelNameBytes = 10;

}  // namespace

namespace posting {

// One child that is not a leaf is enough to keep the descent going. In such a mixed node the walk
// may still step onto a leaf child, and it ends there.
bool is_operation_kind(const CasTree& kinds, std::size_t index) {
  const CasNode& node = kinds.node(index);
  if (node.leaf || node.children.empty()) return true;
  for (const CasChild& child : node.children) {
    if (!kinds.node(child.index).leaf) return false;
  }
  return true;
}

// The name must begin with its "?", which is skipped unseen; blanks after it are allowed. "? a1
// Sum" gives the variable A1 and the text "?Sum", while "?a Sum" gives A with the filler '?' as
// second character. A name that ends right after the variable is well formed but has no text, so
// no level can match it.
std::expected<Question, std::string_view> parse_question(std::u32string_view name) {
  std::size_t pos = 1;
  while (pos < name.size() && name[pos] == ' ') ++pos;
  if (pos == name.size()) return std::unexpected(kEmptyQuestion);
  if (!chars::is_ascii_letter(name[pos])) return std::unexpected(kQuestionFirst);
  Question q;
  q.first = chars::ascii_upper(name[pos++]);
  if (pos == name.size()) return q;
  const char32_t second = name[pos];
  if (second == ' ') {
    // The sign is put back in front because the name stored in the record's level is compared with
    // its "?" included.
    q.text = U"?" + std::u32string(name.substr(pos + 1));
    return q;
  }
  if (!chars::is_ascii_letter(second) && !chars::is_ascii_digit(second))
    return std::unexpected(kQuestionSecond);
  q.second = chars::ascii_upper(second);
  ++pos;
  if (pos == name.size()) return q;
  if (name[pos] != ' ') return std::unexpected(kQuestionBlank);
  q.text = U"?" + std::u32string(name.substr(pos + 1));
  return q;
}

}  // namespace posting

namespace {

using posting::is_operation_kind;
using posting::parse_question;
using posting::Question;

// The six characters after a "<" or ">" sign, one blank right after the sign skipped.
std::u32string_view six_after_sign(std::u32string_view text) {
  // "<AB1234" and "< AB1234" both give "AB1234"; a second blank would count as one of the six. The
  // min keeps substr from throwing when the text ends at the sign, and a short text gives fewer
  // than six characters.
  std::size_t pos = 1;
  if (pos < text.size() && text[pos] == ' ') ++pos;
  return text.substr(std::min(pos, text.size()), 6);
}

// Walks the path of one record. It writes its findings into the context as it goes, so after a
// failed walk the context may already hold a branch account, answers and the last node reached.
class PathWalker {
 public:
  // The largest index, standing for "no child" in place of an optional.
  static constexpr std::size_t kNoStep = ~std::size_t{0};

  PathWalker(PostingContext& context, const JournalRecord& record)
      : context_(context), kinds_(*context.kinds), record_(record) {}

  // Follows the levels from the root; false with the context's error set on failure. A path
  // remembered whole costs no step.
  bool walk() {
    // Setting the node and the next level is enough here, because only paths of plain names are
    // remembered: they set no branch account and store no answer that a skipped walk would lose.
    if (const std::optional<KindPathMemory::Reached> reached = context_.walk_paths.find(record_)) {
      context_.current_node = reached->node;
      context_.next_level = reached->next_level;
      return true;
    }
    return walk_levels();
  }

 private:
  // Out of line, so that a path found in the memory saves none of the registers of a walk.
  [[gnu::noinline]] bool walk_levels() {
    KindPathMemory& paths = context_.walk_paths;
    std::size_t node = 0;
    int level = 1;
    plain_ = true;
    while (!ends_walk(node)) {
      // A record has 12 levels. If the node reached by the twelfth still does not end the walk,
      // the path is too short for the tree and the operation fails.
      if (level > 12) return fail(kBadKind);
      const std::size_t next = match_level(node, level);
      if (next == kNoStep) return false;
      node = next;
      context_.current_node = node;
      ++level;
    }
    // After two steps level is 3: two levels were used, and the third is the first one an "@" word
    // may take.
    context_.next_level = static_cast<std::uint64_t>(level);
    if (plain_) {
      paths.remember(record_, level - 1,
                     {static_cast<std::uint32_t>(node), static_cast<std::uint32_t>(level)});
    }
    return true;
  }

  bool fail(std::string_view message) {
    context_.error = std::string(message);
    return false;
  }
  std::nullopt_t fail_none(std::string_view message) {
    context_.error = std::string(message);
    return std::nullopt;
  }

  bool ends_walk(std::size_t node) {
    std::vector<std::uint8_t>& ends = context_.walk_ends;
    // One byte per node: 0 not asked yet, 1 the walk ends here, 2 it goes on. A table whose size
    // differs from the number of nodes is started afresh.
    if (ends.size() != kinds_.node_count()) ends.assign(kinds_.node_count(), 0);
    std::uint8_t& known = ends[node];
    if (known == 0) known = is_operation_kind(kinds_, node) ? 1 : 2;
    return known == 1;
  }

  // The child the level leads to from `node`; kNoStep with the context's error set when none.
  // A plain index rather than an optional: this runs for every level of every operation.
  std::size_t match_level(std::size_t node, int level) {
    const BytesView bytes = record_.cas_level_bytes(level);
    const std::vector<CasChild>& children = kinds_.node(node).children;
    const char first = bytes.empty() ? '\0' : static_cast<char>(bytes.front());
    // The flag is cleared before the match, and one such level is enough to keep the whole path
    // out of the memory.
    if (first == '#' || first == '<' || first == '>' || first == '?') plain_ = false;
    if (first == '#') return match_branch(children, record_.cas_level(level)).value_or(kNoStep);
    if (first == '<' || first == '>') {
      return match_code(children, record_.cas_level(level)).value_or(kNoStep);
    }
    if (first == '?') return match_question(children, level).value_or(kNoStep);
    // A plain name: the same level text from the same node always leads to the same child.
    std::vector<PostingContext::LastStep>& last = context_.walk_last;
    if (last.size() != kinds_.node_count()) last.assign(kinds_.node_count(), {});
    PostingContext::LastStep& step = last[node];
    // Each node remembers the last text that led on from it, which spares building a key and
    // searching the map when records repeat the same path. The sizes must agree before memcmp may
    // read both texts. A failed match leaves the former step in place.
    if (step.known && step.text.size() == bytes.size() &&
        std::memcmp(step.text.data(), bytes.data(), bytes.size()) == 0) {
      return step.child;
    }
    const std::optional<std::size_t> child = match_name(node, children, bytes);
    if (!child) return kNoStep;
    step.text.assign(bytes);
    step.child = *child;
    step.known = true;
    return *child;
  }

  std::optional<std::size_t> match_name(std::size_t node, const std::vector<CasChild>& children,
                                        BytesView bytes) {
    std::string& key = context_.walk_key;
    // The node's index in raw bytes comes first, since the same text may lead elsewhere from
    // another node. Its fixed width keeps the index and the text from running into each other.
    key.assign(reinterpret_cast<const char*>(&node), sizeof node);
    key.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto& steps = context_.walk_steps;
    if (const auto it = steps.find(std::string_view(key)); it != steps.end()) return it->second;
    const std::string text = cp866_to_string(bytes);
    // The first child in tree order that compares equal wins and is remembered under the key; a
    // miss is not remembered and is searched again next time.
    for (const CasChild& child : children) {
      if (rup_compare(kinds_.node(child.index).name, text)) {
        context_.walk_steps.emplace(key, child.index);
        return child.index;
      }
    }
    return fail_none(kBadKind);
  }

  std::optional<std::size_t> match_branch(const std::vector<CasChild>& children,
                                          const std::string& text) {
    std::optional<std::size_t> found;
    for (const CasChild& child : children) {
      if (rup_compare(kinds_.node(child.index).name, text)) {
        found = child.index;
        break;
      }
    }
    if (!found) return fail_none(kBadKind);
    // run_operation_kind empties the branch account before the walk, so a value here comes from an
    // earlier "#" level of the same path.
    if (!context_.branch_account.empty()) return fail_none(kBranchTwice);
    std::size_t start = 1;
    while (start < text.size() && text[start] == ' ') ++start;
    // In "# 60 Goods" the code starts at 2 and ends before the blank at 4, giving "60". When no
    // blank follows, find returns npos and the min takes the end of the text.
    const std::size_t end = std::min(text.find(' ', start), text.size());
    if (start == end) return fail_none(kBranchNoAccount);
    context_.branch_account = text.substr(start, end - start);
    return found;
  }

  std::optional<std::size_t> match_code(const std::vector<CasChild>& children,
                                        const std::string& text) {
    const std::u32string level = chars::to_chars(text);
    // Lengths are counted in characters, not UTF-8 bytes. The sign and the six characters after it
    // decide alone, so "<AB1234 old" still finds a child named "<AB1234 new".
    if (level.size() < 6) return fail_none(kBadKind);
    const std::u32string_view wanted = six_after_sign(level);
    for (const CasChild& child : children) {
      const std::u32string name = chars::to_chars(kinds_.node(child.index).name);
      if (name.size() < 6 || name.front() != level.front()) continue;
      if (six_after_sign(name) == wanted) return child.index;
    }
    return fail_none(kBadKind);
  }

  std::optional<std::size_t> match_question(const std::vector<CasChild>& children, int level) {
    const BytesView field = record_.cas_level_field(level);
    // The length byte comes from the record and may exceed the field, so it is cut to ten;
    // otherwise the name would run on into the variable's characters.
    const std::size_t length = std::min<std::size_t>(field[0], kLevelNameBytes);
    const std::string prefix = cp866_to_string(field.substr(1, length));
    const char32_t code1 = cp866_decode_byte(field[kLevelCodeOffset]);
    const char32_t code2 = cp866_decode_byte(field[kLevelCodeOffset + 1]);
    for (const CasChild& child : children) {
      const CasNode& node = kinds_.node(child.index);
      if (!node.name.starts_with('?')) continue;
      const auto question = parse_question(chars::to_chars(node.name));
      // A malformed question fails the operation as soon as the search meets it, even when a later
      // child would have matched.
      if (!question) return fail_none(question.error());
      if (!question->text || !rup_compare(chars::to_utf8(*question->text), prefix)) continue;
      // The variable must agree as well as the text. For a one-character variable the record must
      // hold '?' in the second place.
      if (question->first != code1 || question->second != code2) continue;
      store_answer(node, *question, level);
      return child.index;
    }
    return fail_none(kBadKind);
  }

  void store_answer(const CasNode& node, const Question& question, int level) {
    const std::string answer = cp866_to_string(record_.cas_parameter_value(level));
    // With this mark in the node's text the answer stays a text even if it reads as a number.
    // Without it "15" is stored as the number 15, and an answer that does not parse is stored as
    // text.
    const bool text_kind = node.text && (node.text->find("·s") != std::string::npos ||
                                         node.text->find("·S") != std::string::npos);
    const std::optional<double> number = text_kind ? std::nullopt : parse_number(answer);
    if (number) {
      var_set_number(context_.variables, question.first, question.second, *number);
    } else {
      var_set_text(context_.variables, question.first, question.second, answer);
    }
  }

  PostingContext& context_;
  const CasTree& kinds_;
  const JournalRecord& record_;
  bool plain_ = true;  // every level walked so far was a plain name
};

// The branch loop: the kind's lines once for each sub-account of a top-level account.
void post_branch_loop(PostingContext& context, const JournalRecord& record, std::uint64_t month) {
  const AccountTree& accounts = *context.accounts;
  const std::string& code = context.branch_account;
  const std::optional<std::size_t> index = find_account(accounts, code);
  auto fail = [&](std::string_view message) {
    context.error = fmt::format(fmt::runtime(message), code);
  };
  if (!index) return fail(kBranchMissing);
  const std::optional<std::size_t> parent = accounts.node(*index).parent;
  // The account must hang directly under the root; the root itself and deeper accounts are refused
  // with the same message.
  if (*index == 0 || !parent || *parent != 0) return fail(kBranchSubaccount);
  const std::size_t count = accounts.node(*index).children.size();
  if (count == 0) return fail(kBranchLeaf);
  // The choices for "@" words are dropped before each pass, so every sub-account gets its own
  // answers, while next_level keeps counting across the passes. The first error ends the loop;
  // passes already made are not undone here.
  for (std::size_t i = 0; i < count && !context.error; ++i) {
    context.state->posting_text_map.clear();
    context.branch_index = i;
    post_operation(context, record, month);
  }
}

}  // namespace

// Returns nothing on success, otherwise the message of the failure. The posting flag is taken down
// here because run_operation_kind raises it and leaves it up on all its exits.
std::optional<std::string> run_operation(PostingContext& context, const JournalRecord& record,
                                         std::uint64_t month) {
  context.error.reset();
  context.state->posting.month = month;
  run_operation_kind(context, record, month);
  context.state->in_posting = false;
  return context.error;
}

// Does not clear context.error. A caller that comes here directly must start with it empty, or a
// branch loop would post no pass.
void run_operation_kind(PostingContext& context, const JournalRecord& record, std::uint64_t month) {
  AccountingState& state = *context.state;
  // Every operation starts from the variables of a fresh context, MC its month (kept in both, so
  // that an operation that writes nothing costs nothing to start).
  const std::optional<WrittenCells>& written = context.variables.written;
  // Only the cells recorded as written are put back, so the cost follows what the previous
  // operation changed and not the number of variables.
  if (written && !written->cells.empty()) {
    reset_written_cells(context.variables, context.fresh_variables);
  }
  const double month_number = static_cast<double>(month);
  if (context.fresh_month != month_number) {
    const ExprValue* fresh_month = context.fresh_variables.find(kMonthCell);
    if (fresh_month == nullptr || fresh_month->is_text() || fresh_month->number() != month_number) {
      context.fresh_variables.set(kMonthCell, ExprValue(month_number));
    }
    context.fresh_month = month_number;
  }
  // Checked after the reset, which may have brought back the month of an earlier operation: going
  // from month 3 to 4, MC can be 3 again at this point and is then set to 4. When it already
  // matches, nothing is written.
  if (std::as_const(context.variables).numbers[kMonthCell] != month_number ||
      std::as_const(context.variables).flags[kMonthCell] != 0) {
    var_set_cell_number(context.variables, kMonthCell, month_number);
  }
  state.in_posting = true;
  // Copied into the state by the first program run of the operation; never kept past it.
  context.record_to_keep = &record;
  // The record belongs to the caller, so the pointer has to go on every way out, including the
  // early return after a failed walk.
  struct Forget {
    PostingContext& context;
    ~Forget() { context.record_to_keep = nullptr; }
  } forget{context};
  // Emptied only when it holds anything: clear() writes over every bucket even of an empty map,
  // twice an operation.
  if (!state.posting_text_map.empty()) state.posting_text_map.clear();
  // Both must be reset before the walk: a branch account left over would make the first "#" level
  // look like a second one, and a path that ends at the root never sets current_node.
  context.branch_account.clear();
  context.current_node = 0;
  if (!PathWalker(context, record).walk()) return;
  if (context.branch_account.empty()) {
    if (!state.posting_text_map.empty()) state.posting_text_map.clear();
    post_operation(context, record, month);
    return;
  }
  post_branch_loop(context, record, month);
}

}  // namespace qor
