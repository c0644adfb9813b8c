// The facts statements of the form language over the FactsStore: "search", "total", "news",
// "erase", "nerase" and "select" (facts_select), the rewinds of the store and of the selection
// buffer, and the sort of the selection. The interpreter parses a statement into its items and
// calls in here; what a statement leaves behind (position, range, match count, found flag, last
// match date, field fact, selection and its walk) lives in the store and in the run's variables.
//
// Statements only look texts up in the store's pool, never add one, and leave the value index as
// they found it (or built anew, when it had grown stale). Erasing logs into the store's undo log
// while a transaction is open. Nothing here touches a file. The only failure is the sort's
// "Недостаточное значение M" when its range stack is full; every position a statement handles
// comes from the store itself.
//
// Their work grows with the store (a walk over every fact, a sort of 20000 entries whose order
// can make it quadratic), so each fact looked at and each comparison is charged to the meter a
// run hands in. When the meter ends the work the statement gives up where it got to: a walk as at
// the end of its range, the sort with an empty error text; the run then ends with the reason its
// meter keeps. Callers outside a run hand in a meter that never ends.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shared/error.hpp"
#include "shared/expr_value.hpp"
#include "shared/lang/expr/variable_table.hpp"
#include "shared/stores/facts_store.hpp"
#include "shared/work_meter.hpp"

namespace qor {

// The selection keeps at most this many matches of "select"; further ones are only counted.
inline constexpr std::size_t kMaxFactSelection = 20000;
// Ranges the sort of the selection may keep waiting.
inline constexpr std::size_t kMaxSortRanges = 2000;
// What an item of two or three values matches when the fact has no such value.
inline constexpr std::string_view kNoElemText = "NO ELEM";

// The statement codes the interpreter passes.
enum class FactStatement : std::uint8_t {
  kSearch = 0,
  kTotal = 1,
  kNews = 2,
  kErase = 3,
  kNerase = 4,
  kSelect = 5,
};

enum class FactItemKind : std::uint8_t {
  kVariable,  // "?X" or "?XY": the matched value goes to the variable
  kValue,     // a text or a number the fact's value must equal
  kAny,       // "??": matches anything
};

// One item of a facts statement as the interpreter hands it over, in statement order; the first
// is the fact's name.
struct FactStatementItem {
  FactItemKind kind = FactItemKind::kAny;
  std::string text;  // a value text, when is_text
  bool is_text = false;
  double number = 0.0;  // a value number, when not is_text
  char32_t first = U'?';
  char32_t second = U'?';  // "?" for a one-letter variable

  bool operator==(const FactStatementItem&) const = default;
};

// What an item is compiled into for one statement.
struct FactPattern {
  enum class Kind : std::uint8_t { kText, kAbsentText, kNumber, kAny };
  Kind kind = Kind::kAny;
  bool no_elem = false;    // the item is exactly the text "NO ELEM"
  std::uint32_t text = 0;  // pool id of a kText
  double number = 0.0;     // quantised number of a kNumber
};

struct CompiledFactStatement {
  FactStatement code = FactStatement::kSearch;
  std::vector<FactPattern> patterns;
  std::span<const FactStatementItem> items;
  // Ascending positions of the patterns other than kAny (which match any fact) and of the
  // variable items with their cells, so that a fact is tested and captured without a look at
  // the others.
  struct Capture {
    std::uint32_t position = 0;
    std::uint16_t cell = 0;
  };
  std::vector<std::uint32_t> tested;
  std::vector<Capture> captures;
  bool has_kind = false;  // only facts of this kind byte match
  std::uint8_t kind = 0;
  // An erasing statement of a client's program: the posting facts it matches stay live, and
  // the store's erase_refused says that it met one. `kept_name` is the word of their kind name
  // (none while the pool holds no such text, so that no fact is one).
  bool keeps_posting_facts = false;
  std::optional<FactValue> kept_name;
};

// Who runs a facts statement: the base's own programs may erase any fact, a client's program
// none of the posting facts (kPostingFactKind).
enum class FactErasure : std::uint8_t { kAny, kKeepPostingFacts };

CompiledFactStatement compile_fact_statement(const FactsStore& store,
                                             std::span<const FactStatementItem> items,
                                             FactStatement code,
                                             FactErasure erasure = FactErasure::kAny);

// What one facts statement of a program compiled its items into the last time it ran: a
// statement in a loop mostly runs with the same items over an unchanged store, and then
// neither its patterns nor the candidates of its rarest value are looked up again.
struct FactSelectMemo {
  const FactsStore* store = nullptr;
  std::uint64_t changes = 0;  // the store's count when the memo was made
  std::vector<FactStatementItem> items;
  // Set by a caller whose items differ from run to run only at the positions in `varying` (the
  // evaluated fields of a query; its fixed ones are the same list at every run): only those
  // are compared with the kept ones.
  bool varying_known = false;
  std::vector<std::uint32_t> varying;
  CompiledFactStatement statement;  // its items refer to `items`
  bool narrowed = false;            // whether `candidates` holds the statement's candidates
  FactPositions candidates;
  // Where the last run over `candidates` stopped on a match going forward: the position after
  // the match and the index of the candidate after it. A run over the same candidates from
  // that very position goes on from there instead of searching the list again.
  bool resumable = false;
  std::int64_t resume_position = 0;
  std::size_t resume_candidate = 0;
};

// Runs one facts statement from the store's position or range.
// With a memo, what it holds for the same items over the unchanged store is used, and what is
// compiled is kept there.
// An erasing statement under FactErasure::kKeepPostingFacts leaves the posting facts it matches
// live and sets the store's erase_refused.
void facts_select(FactsStore& store, std::span<const FactStatementItem> items, FactStatement code,
                  VariableTable& variables, WorkMeter& meter, FactSelectMemo* memo = nullptr,
                  FactErasure erasure = FactErasure::kAny);
// Tests one fact and, when it matches, counts it and carries out the statement's actions.
bool match_fact(FactsStore& store, std::uint64_t position, const CompiledFactStatement& statement,
                VariableTable& variables);

// "rewind facts" with two bounds, month.day of the current year or yyyymm.dd.
void select_facts_by_dates(FactsStore& store, double low, double high, WorkMeter& meter);
// "rewind facts" without bounds: the whole store, buffer mode off.
void rewind_facts(FactsStore& store);
// "rewind buffer": buffer mode on, the walk restarts at the selection's first entry.
void rewind_buffer(FactsStore& store);

// "sort buffer" on value `field` (1-based; 0 or beyond a fact's values sorts as "NO ELEM").
// Not stable. On a full range stack, or when the meter ends it, the selection stays as far as it
// got.
Status sort_fact_selection(FactsStore& store, std::uint64_t field, bool descending,
                           WorkMeter& meter);
// Whether fact x goes before fact y; both become the field fact in turn.
bool compare_fact_keys(FactsStore& store, std::uint64_t field, std::uint64_t x, std::uint64_t y,
                       bool descending);
// Value `field` of the fact, or the text "NO ELEM"; the fact becomes the field fact.
ExprValue fact_key_value(FactsStore& store, std::uint64_t position, std::uint64_t field);

}  // namespace qor
