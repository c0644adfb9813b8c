// The look for a kept operation that a new sub-account would leave short of a level: the tree of
// kinds tells whether any branch loop over the account takes "@" answers; only then are the
// month files read, a block at a time, and only a record with a "#" level is walked.
#include "core/directives/branch_passes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/directives/o_entry.hpp"
#include "platform/fs.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/base/journal_file.hpp"
#include "shared/base/records/journal_record.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/posting/cas_tree_compiler.hpp"
#include "shared/text/operation_text.hpp"
#include "shared/text/pas_ops.hpp"

namespace qor {
namespace {

constexpr std::size_t kBlockRecords = 512;

// A record is its bytes and nothing more, so a block of records is a block of file bytes.
static_assert(std::is_trivially_copyable_v<JournalRecord>);
static_assert(sizeof(JournalRecord) == kJournalRecordSize);

// The account code a branch loop's name ("#", blanks, the code, maybe more) names.
std::string_view branch_code(std::string_view name) {
  std::size_t start = 1;
  while (start < name.size() && name[start] == ' ') ++start;
  const std::size_t end = std::min(name.find(' ', start), name.size());
  return name.substr(start, end - start);
}

bool names_account(const AccountTree& accounts, std::string_view code, std::size_t account) {
  if (code.empty()) return false;
  const std::optional<std::size_t> found = find_account(accounts, code);
  return found && *found == account;
}

// A line the posting carries out whose debit or credit word is an "@" answer: each pass of a
// branch loop over it takes a level of its own. A "*" word is left out, as the entry's check
// leaves it to the posting: what its variable holds is known only when it runs.
bool kind_takes_levels(const CasTree& kinds, std::size_t kind) {
  const CasNode& node = kinds.node(kind);
  return std::ranges::any_of(node.children, [&](const CasChild& child) {
    const std::shared_ptr<CompiledOperation>& line = kinds.node(child.index).compiled;
    return line && (line->debit.starts_with('@') || line->credit.starts_with('@'));
  });
}

bool subtree_takes_levels(const CasTree& kinds, std::size_t node) {
  const CasNode& at = kinds.node(node);
  if (at.leaf) return false;
  if (kind_takes_levels(kinds, node)) return true;
  return std::ranges::any_of(
      at.children, [&](const CasChild& child) { return subtree_takes_levels(kinds, child.index); });
}

// Whether some branch loop of the tree walks the account with lines that take "@" answers: most
// accounts have none, and then no month file is read.
bool some_loop_takes_levels(const CasTree& kinds, const AccountTree& accounts,
                            std::size_t account) {
  for (std::size_t i = 1; i < kinds.node_count(); ++i) {
    const CasNode& node = kinds.node(i);
    if (node.leaf || !node.name.starts_with('#')) continue;
    if (names_account(accounts, branch_code(node.name), account) &&
        subtree_takes_levels(kinds, i)) {
      return true;
    }
  }
  return false;
}

// Whether a level of the record's path is a branch loop: the only records walked.
bool has_branch_level(const JournalRecord& record) {
  for (int level = 1; level <= kJournalCasLevels; ++level) {
    const BytesView field = record.cas_level_field(level);
    if (field[0] == 0) return false;
    if (field[1] == '#') return true;
  }
  return false;
}

bool short_of_a_pass(const DispatcherKnowledge& knowledge, const JournalRecord& record,
                     std::size_t account) {
  if (record.is_blank() || !has_branch_level(record)) return false;
  const std::optional<KindPlace> place = kept_kind_place(knowledge, record);
  return place && names_account(*knowledge.accounts, place->branch_account, account) &&
         kind_takes_levels(*knowledge.cas_tree, place->kind);
}

// The first such record of one month file, by its 0-based place; a month without a file has none.
Result<std::optional<JournalRecord>> first_in_month(const DispatcherKnowledge& knowledge,
                                                    const OperationIndex& index, int month,
                                                    std::size_t account) {
  const std::filesystem::path path = month_file_path(index, month);
  auto file = JournalFile::open(path, JournalFile::Mode::kRead);
  if (!file) {
    if (!platform::file_info(path)) return std::optional<JournalRecord>();
    return fail(std::move(file.error()));
  }
  std::vector<JournalRecord> block(kBlockRecords);
  const std::span<Byte> bytes(reinterpret_cast<Byte*>(block.data()),
                              block.size() * kJournalRecordSize);
  for (std::uint64_t offset = 0;;) {
    auto got = file->read_some(offset, bytes);
    if (!got) return fail(std::move(got.error()));
    const std::size_t whole = *got / kJournalRecordSize;
    for (std::size_t i = 0; i < whole; ++i) {
      if (short_of_a_pass(knowledge, block[i], account)) return std::optional(block[i]);
    }
    if (whole < kBlockRecords) return std::optional<JournalRecord>();
    offset += whole * kJournalRecordSize;
  }
}

}  // namespace

Result<std::optional<std::string>> operation_short_of_a_pass(BasicDispatcher& dispatcher,
                                                             std::size_t account) {
  const DispatcherKnowledge& knowledge = dispatcher.knowledge;
  if (!knowledge.cas_tree || !knowledge.accounts || !knowledge.operation_index) {
    return std::optional<std::string>();
  }
  if (!some_loop_takes_levels(*knowledge.cas_tree, *knowledge.accounts, account)) {
    return std::optional<std::string>();
  }
  for (int month = 1; month < kJournalMonths; ++month) {
    auto found = first_in_month(knowledge, *knowledge.operation_index, month, account);
    if (!found) return fail(std::move(found.error()));
    if (*found) {
      return std::optional(fmt::format("{}{}", month_key_letter(month),
                                       operation_text_key((*found)->text()).operation_number));
    }
  }
  return std::optional<std::string>();
}

}  // namespace qor
