#include "shared/lang/run/facts_statements.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "shared/encoding.hpp"
#include "shared/text/fst_format.hpp"
#include "shared/text/rup_compare.hpp"

namespace qor {
namespace {

constexpr std::string_view kTotalMixError = "ошибка total - число + стpока";
constexpr std::string_view kSortStackFull = "Недостаточное значение M";
// The work of one comparison of the sort beside the bytes of its texts: two values made and, for a
// number beside a text, its text.
constexpr std::uint64_t kComparisonWork = 16;
// Facts whose dates are looked at between two charges of the meter.
constexpr std::size_t kDatesPiece = 1024;

bool keeps_posting_facts(FactStatement code, FactErasure erasure) {
  return erasure == FactErasure::kKeepPostingFacts &&
         (code == FactStatement::kErase || code == FactStatement::kNerase);
}

bool scans_backward(FactStatement code) {
  return code == FactStatement::kNews || code == FactStatement::kNerase;
}

std::int64_t fact_count(const FactsStore& store) {
  return static_cast<std::int64_t>(store.headers.size());
}

std::uint64_t sequence_at(const FactsStore& store, std::int64_t position) {
  return store.headers[static_cast<std::size_t>(position)].sequence;
}

// The candidates of an indexed statement: the positions of the rarest value, ascending.
class Candidates {
 public:
  explicit Candidates(FactPositions positions) : positions_(positions) {}

  const FactPositions& positions() const { return positions_; }

  std::size_t size() const { return positions_.base.size() + positions_.delta.size(); }
  std::int64_t at(std::size_t t) const {
    const std::size_t base = positions_.base.size();
    return t < base ? positions_.base[t] : positions_.delta[t - base];
  }
  // How many candidates lie below `s` (or not above it, with `inclusive`).
  std::size_t count_before(std::int64_t s, bool inclusive) const {
    if (s < 0) return 0;
    const auto bound = [&](std::span<const std::uint32_t> list) {
      const auto limit = static_cast<std::uint64_t>(s);
      const auto it = inclusive ? std::upper_bound(list.begin(), list.end(), limit)
                                : std::lower_bound(list.begin(), list.end(), limit);
      return static_cast<std::size_t>(it - list.begin());
    };
    return bound(positions_.base) + bound(positions_.delta);
  }

 private:
  FactPositions positions_;
};

// The index key of a number item: quantised, -0 as 0, never a text word.
FactValue number_key_word(double quantised) { return fact_key_word(fact_number_word(quantised)); }

// The candidates of the statement's rarest value item, or none when no item narrows the scan.
// An item that no fact can hold empties the list. None as well when the meter ends the build of
// the index.
std::optional<Candidates> find_candidates(FactsStore& store, const CompiledFactStatement& statement,
                                          WorkMeter& meter) {
  const auto narrows = [](const FactPattern& p) {
    return (p.kind == FactPattern::Kind::kText || p.kind == FactPattern::Kind::kAbsentText ||
            p.kind == FactPattern::Kind::kNumber) &&
           !p.no_elem;
  };
  if (std::none_of(statement.patterns.begin(), statement.patterns.end(), narrows)) {
    return std::nullopt;
  }
  if (!build_fact_value_index(store, meter)) return std::nullopt;
  std::optional<Candidates> best;
  for (std::size_t j = 0; j < statement.patterns.size(); ++j) {
    const FactPattern& p = statement.patterns[j];
    if (!narrows(p)) continue;
    if (p.kind == FactPattern::Kind::kAbsentText) return Candidates(FactPositions{});
    const FactValue key =
        p.kind == FactPattern::Kind::kText ? fact_text_word(p.text) : number_key_word(p.number);
    Candidates found(find_fact_positions(store, key, static_cast<std::uint32_t>(j)));
    if (found.size() == 0) return found;
    if (!best || found.size() < best->size()) best = found;
  }
  return best;
}

bool pattern_matches(const FactPattern& p, const FactsStore& store, const FactHeader& h,
                     std::size_t j) {
  if (j >= h.value_count) {
    return p.kind == FactPattern::Kind::kAny ||
           (p.no_elem &&
            (p.kind == FactPattern::Kind::kText || p.kind == FactPattern::Kind::kAbsentText));
  }
  const FactValue word = store.values[h.first_value + j];
  switch (p.kind) {
    case FactPattern::Kind::kAny:
      return true;
    case FactPattern::Kind::kText:
      return word == fact_text_word(p.text);
    case FactPattern::Kind::kAbsentText:
      return false;
    case FactPattern::Kind::kNumber: {
      if (is_fact_text(word)) return false;
      // The pattern's number is quantised already, so a value equal to it matches as it is.
      const double x = fact_word_number(word);
      return x == p.number || quantize_fact_number(x) == p.number;
    }
  }
  return false;
}

// The value of a matched fact into a variable target; "total" adds numbers and joins texts.
void assign_variable(const FactsStore& store, std::uint16_t cell, FactValue word, bool total,
                     VariableTable& variables) {
  const bool text = is_fact_text(word);
  if (!total) {
    if (text) {
      var_set_cell_string(variables, cell, store.pool.shared_text(fact_text_id(word)));
    } else {
      var_set_cell_number(variables, cell, fact_word_number(word));
    }
    return;
  }
  if (variables.flags[cell] == 0) {
    if (text) {
      var_set_cell_string(variables, cell, TextHandle::of(kTotalMixError));
    } else {
      var_set_cell_number(variables, cell, variables.numbers[cell] + fact_word_number(word));
    }
  } else if (text) {
    std::string joined(*variables.texts[cell]);
    joined += store.pool.text(fact_text_id(word));
    var_set_cell_string(variables, cell, TextHandle::of(std::move(joined)));
  } else {
    var_set_cell_string(variables, cell, TextHandle::of(kTotalMixError));
  }
}

// "search" in buffer mode: walks the selection from the current entry to the first match.
void walk_selection(FactsStore& store, const CompiledFactStatement& statement,
                    VariableTable& variables, WorkMeter& meter) {
  const std::int64_t n = fact_count(store);
  std::uint64_t limit = std::numeric_limits<std::int64_t>::max();
  if (store.range_last >= 0 && store.range_last < n) limit = sequence_at(store, store.range_last);
  while (store.has_current && meter.charge()) {
    if (store.current >= store.headers.size() || store.headers[store.current].sequence > limit) {
      return;
    }
    const bool matched = match_fact(store, store.current, statement, variables);
    if (store.selection_position >= store.selection.size()) {
      store.has_current = false;
      return;
    }
    store.current = store.selection[store.selection_position++];
    if (matched) return;
  }
}

void clear_results(FactsStore& store) {
  store.found = 0;
  store.erase_refused = 0;
  store.match_count = 0;
  store.last_match_year = store.last_match_month = store.last_match_day = 0;
}

// Position 0 and range the whole store (all -1 when it is empty).
void range_whole_store(FactsStore& store) {
  const std::int64_t n = fact_count(store);
  store.position = store.range_first = n == 0 ? -1 : 0;
  store.range_last = n - 1;
}

std::int64_t date_key(const FactHeader& h) {
  return std::int64_t{h.year} * 10000 + std::int64_t{h.month} * 100 + h.day;
}

// A bound of 1232 and above carries its year; a lower one is month.day of the current year.
constexpr std::int64_t kBoundWithYear = 1232;

__int128 low_date_bound(std::int64_t d, std::int32_t current_year) {
  std::int64_t year = current_year;
  std::int64_t md = d;
  if (d >= kBoundWithYear) {
    year = d / 10000;
    md = d - year * 10000;
  }
  const std::int64_t month_part = (md >= -99 && md <= 99) ? 100 : (md / 100) * 100;
  const std::int64_t day_part = md % 100 == 0 ? 1 : md % 100;
  return static_cast<__int128>(year) * 10000 + month_part + day_part;
}

__int128 high_date_bound(std::int64_t e, std::int32_t current_year) {
  if (e < kBoundWithYear) return static_cast<__int128>(current_year) * 10000 + e;
  return e;
}

// The order of two sort keys: numbers by value, else their Cp866 bytes, a text as it is and a
// number as a fixed 17-character text; read where they lie (a fact's text may be long).
bool key_before(const ExprValue& a, const ExprValue& b, bool descending) {
  if (a.is_number() && b.is_number()) {
    return descending ? a.number() > b.number() : a.number() < b.number();
  }
  const auto text_of = [](const ExprValue& v, std::string& number) -> std::string_view {
    if (v.is_text()) return v.text();
    number = format_fixed(v.number(), 17, 2);
    return number;
  };
  std::string na;
  std::string nb;
  const int order = cp866_order(text_of(a, na), text_of(b, nb));
  return descending ? order > 0 : order < 0;
}

// The work of comparing two sort keys: the bytes of their texts, which the comparison may read.
std::uint64_t key_comparison_work(const ExprValue& a, const ExprValue& b) {
  const std::size_t bytes =
      (a.is_text() ? a.text().size() : 0) + (b.is_text() ? b.text().size() : 0);
  return kComparisonWork + bytes / kTextBytesPerUnit;
}

// Whether the dates of the facts never go down, looked at piece by piece; none when the meter
// ends the look.
std::optional<bool> dates_never_go_down(std::span<const FactHeader> facts, WorkMeter& meter) {
  for (std::size_t from = 0; from < facts.size(); from += kDatesPiece) {
    if (!meter.charge(kDatesPiece / 4)) return std::nullopt;
    // Each piece overlaps the next by one fact, so that the step between them is looked at.
    const std::size_t to = std::min(facts.size(), from + kDatesPiece + 1);
    if (!std::ranges::is_sorted(facts.subspan(from, to - from), {}, date_key)) return false;
  }
  return true;
}

}  // namespace

CompiledFactStatement compile_fact_statement(const FactsStore& store,
                                             std::span<const FactStatementItem> items,
                                             FactStatement code, FactErasure erasure) {
  CompiledFactStatement compiled;
  compiled.code = code;
  if (keeps_posting_facts(code, erasure)) {
    compiled.keeps_posting_facts = true;
    if (const auto id = store.pool.find(kPostingFactKind)) compiled.kept_name = fact_text_word(*id);
  }
  compiled.items = items;
  compiled.patterns.reserve(items.size());
  for (const FactStatementItem& item : items) {
    FactPattern p;
    if (item.kind == FactItemKind::kValue && item.is_text) {
      p.no_elem = item.text == kNoElemText;
      if (const auto id = store.pool.find(item.text)) {
        p.kind = FactPattern::Kind::kText;
        p.text = *id;
      } else {
        p.kind = FactPattern::Kind::kAbsentText;
      }
    } else if (item.kind == FactItemKind::kValue) {
      p.kind = FactPattern::Kind::kNumber;
      p.number = quantize_fact_number(item.number);
    }
    if (p.kind != FactPattern::Kind::kAny) {
      compiled.tested.push_back(static_cast<std::uint32_t>(compiled.patterns.size()));
    }
    if (item.kind == FactItemKind::kVariable) {
      compiled.captures.push_back({static_cast<std::uint32_t>(compiled.patterns.size()),
                                   variable_cell(item.first, item.second)});
    }
    compiled.patterns.push_back(p);
  }
  if (!items.empty() && items[0].kind == FactItemKind::kValue && items[0].is_text &&
      !items[0].text.empty()) {
    compiled.has_kind = true;
    compiled.kind = char_to_cp866(items[0].text);
  }
  return compiled;
}

bool match_fact(FactsStore& store, std::uint64_t position, const CompiledFactStatement& statement,
                VariableTable& variables) {
  if (position >= store.headers.size()) return false;
  const FactHeader h = store.headers[position];
  if (h.live == 0) return false;
  if (statement.has_kind && h.kind != statement.kind) return false;
  if (!statement.patterns.empty()) {
    store.has_field_fact = true;
    store.field_fact = position;
  }
  for (const std::uint32_t j : statement.tested) {
    if (!pattern_matches(statement.patterns[j], store, h, j)) return false;
  }
  ++store.match_count;
  store.found = 1;
  store.last_match_year = h.year;
  store.last_match_month = h.month;
  store.last_match_day = h.day;
  if (statement.code == FactStatement::kSelect && store.selection.size() < kMaxFactSelection) {
    store.selection.push_back(static_cast<std::uint32_t>(position));
  }
  const bool total = statement.code == FactStatement::kTotal;
  for (const CompiledFactStatement::Capture& capture : statement.captures) {
    if (capture.position >= h.value_count) break;
    assign_variable(store, capture.cell, store.values[h.first_value + capture.position], total,
                    variables);
  }
  if (statement.code == FactStatement::kErase || statement.code == FactStatement::kNerase) {
    if (statement.kept_name && h.value_count > 0 &&
        store.values[h.first_value] == *statement.kept_name) {
      store.erase_refused = 1;
    } else {
      erase_fact(store, position);
    }
  }
  return true;
}

namespace {

// A search in a loop takes the next candidate at its next run, after the program has done its
// work with this match. Each fact is four reads apart from memory, each found through the one
// before: its header, its values, the pool's handles of the texts its captured values name, and
// those texts. They are asked for now, one step of the four for each of the next four
// candidates, so that each is in the cache when its turn comes instead of read from memory one
// by one. Only captured texts are read at a match: the other values are compared as words.
void prefetch_candidates(const FactsStore& store, const CompiledFactStatement& statement,
                         const Candidates& candidates, std::size_t t) {
  const auto header_of = [&](std::size_t k) -> const FactHeader* {
    if (k >= candidates.size()) return nullptr;
    const auto position = static_cast<std::size_t>(candidates.at(k));
    return position < store.headers.size() ? &store.headers[position] : nullptr;
  };
  const auto values_of = [&](const FactHeader& h) {
    const std::size_t first = std::min<std::size_t>(h.first_value, store.values.size());
    const std::size_t end = std::min<std::size_t>(first + h.value_count, store.values.size());
    return std::span<const FactValue>(store.values).subspan(first, end - first);
  };
  const auto captured_texts_of = [&](std::size_t k, const auto& ask) {
    const FactHeader* h = header_of(k);
    if (h == nullptr) return;
    const std::span<const FactValue> values = values_of(*h);
    for (const CompiledFactStatement::Capture& capture : statement.captures) {
      if (capture.position >= values.size()) break;
      const FactValue word = values[capture.position];
      if (!is_fact_text(word)) continue;
      const std::uint32_t id = fact_text_id(word);
      if (id < store.pool.size()) ask(id);
    }
  };
  if (const FactHeader* h = header_of(t + 3)) __builtin_prefetch(h);
  if (const FactHeader* h = header_of(t + 2)) {
    const std::span<const FactValue> values = values_of(*h);
    if (!values.empty()) {
      __builtin_prefetch(&values.front());
      __builtin_prefetch(&values.back());
    }
  }
  captured_texts_of(t + 1,
                    [&](std::uint32_t id) { __builtin_prefetch(store.pool.handle_address(id)); });
  captured_texts_of(t, [&](std::uint32_t id) { __builtin_prefetch(store.pool.text_address(id)); });
}

}  // namespace

void facts_select(FactsStore& store, std::span<const FactStatementItem> items, FactStatement code,
                  VariableTable& variables, WorkMeter& meter, FactSelectMemo* memo,
                  FactErasure erasure) {
  if (memo == nullptr) {
    FactSelectMemo local;
    facts_select(store, items, code, variables, meter, &local, erasure);
    return;
  }
  clear_results(store);
  const std::int64_t before = store.position;
  const std::int64_t first = store.range_first;
  const std::int64_t last = store.range_last;
  switch (code) {
    case FactStatement::kTotal:
    case FactStatement::kErase:
      store.position = first;
      break;
    case FactStatement::kSelect:
      store.position = first;
      store.selection.clear();
      break;
    case FactStatement::kNews:
    case FactStatement::kNerase:
      store.position = last;
      break;
    case FactStatement::kSearch:
      break;
  }
  FactSelectMemo& kept = *memo;
  const auto same_items = [&] {
    if (items.size() != kept.items.size()) return false;
    if (!kept.varying_known) return std::equal(items.begin(), items.end(), kept.items.begin());
    for (const std::uint32_t j : kept.varying) {
      if (!(items[j] == kept.items[j])) return false;
    }
    return true;
  };
  const bool same =
      kept.store == &store && kept.changes == store.changes && kept.statement.code == code &&
      kept.statement.keeps_posting_facts == keeps_posting_facts(code, erasure) && same_items();
  const bool was_resumable = kept.resumable;
  kept.resumable = false;
  if (!same) {
    kept.store = &store;
    kept.items.assign(items.begin(), items.end());
    kept.statement = compile_fact_statement(store, kept.items, code, erasure);
    kept.narrowed = false;
  }
  const CompiledFactStatement& statement = kept.statement;
  if (code == FactStatement::kSearch && store.buffer_mode != 0) {
    kept.changes = store.changes;
    walk_selection(store, statement, variables, meter);
    return;
  }

  // Erasing only clears live flags, so the index and the candidates stay valid while it runs.
  std::optional<Candidates> candidates;
  const bool kept_candidates = same && kept.narrowed;
  if (kept_candidates) {
    candidates = Candidates(kept.candidates);
  } else {
    candidates = find_candidates(store, statement, meter);
    kept.narrowed = candidates.has_value();
    if (candidates) kept.candidates = candidates->positions();
  }
  // Taken after the candidates: finding them may have rebuilt the index they point into.
  kept.changes = store.changes;
  // The meter ended the build of the index: there are no candidates to walk.
  if (meter.ended()) {
    store.position = before;
    return;
  }
  const bool backward = scans_backward(code);
  const std::int64_t step = backward ? -1 : 1;
  const std::int64_t n = fact_count(store);
  // The count of candidates below a position depends only on the list and the position, so
  // the one kept for this very position over the very same list holds, whatever moved it there.
  std::size_t t = 0;
  if (kept_candidates && was_resumable && !backward && store.position == kept.resume_position) {
    t = kept.resume_candidate;
  } else if (candidates) {
    t = candidates->count_before(store.position, backward);
  }
  const bool bounded = !backward && last >= 0 && last < n;
  const std::uint64_t last_sequence = bounded ? sequence_at(store, last) : 0;
  std::int64_t g = store.position;
  // Every fact looked at is charged; when the meter ends the walk, the statement stops where it
  // got to, as at the end of its range.
  while (g >= 0 && g < n && meter.charge()) {
    if (candidates) {
      if (!backward) {
        if (t >= candidates->size()) break;
        g = store.position = candidates->at(t++);
      } else {
        if (t == 0) break;
        g = store.position = candidates->at(--t);
        if (first >= 0 && g < first) break;
      }
    }
    if (bounded && sequence_at(store, g) > last_sequence) break;
    const bool matched = match_fact(store, static_cast<std::uint64_t>(g), statement, variables);
    if (matched) meter.charge(statement.captures.size());
    store.position += step;
    if (matched && (code == FactStatement::kSearch || code == FactStatement::kNews)) {
      if (code == FactStatement::kNews) store.position = before;
      if (code == FactStatement::kSearch && candidates) {
        kept.resumable = true;
        kept.resume_position = store.position;
        kept.resume_candidate = t;
        prefetch_candidates(store, statement, *candidates, t);
      }
      store.range_first = first;
      store.range_last = last;
      return;
    }
    g = store.position;
    if (backward && first >= 0 && store.position < first) break;
  }
  if (code != FactStatement::kSearch) store.position = before;
  store.range_first = first;
  store.range_last = last;
}

void select_facts_by_dates(FactsStore& store, double low, double high, WorkMeter& meter) {
  store.found = 0;
  store.has_field_fact = false;
  range_whole_store(store);
  if (store.headers.empty()) {
    store.has_current = false;
    return;
  }
  const __int128 from = low_date_bound(round_half_away(low * 100.0), store.current_year);
  const __int128 to = high_date_bound(round_half_away(high * 100.0), store.current_year);
  if (from > to) {
    store.has_current = true;
    store.current = 0;
    return;
  }
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> last;
  const auto facts =
      std::span<const FactHeader>(store.headers).first(static_cast<std::size_t>(fact_count(store)));
  if (store.dates_checked != store.changes) {
    const std::optional<bool> ascending = dates_never_go_down(facts, meter);
    if (!ascending) return;
    store.dates_ascending = *ascending;
    store.dates_checked = store.changes;
  }
  if (store.dates_ascending) {
    // The same first and last as the walk below, which they are in facts of ascending dates.
    const auto at_or_after = std::ranges::partition_point(
        facts, [&](const FactHeader& h) { return date_key(h) < from; });
    const auto after =
        std::ranges::partition_point(facts, [&](const FactHeader& h) { return date_key(h) <= to; });
    if (at_or_after != facts.end()) first = at_or_after - facts.begin();
    if (after != facts.begin()) last = (after - facts.begin()) - 1;
  } else {
    for (std::int64_t p = 0; p < std::ssize(facts); ++p) {
      if (p % kDatesPiece == 0 && !meter.charge(kDatesPiece / 4)) return;
      const std::int64_t key = date_key(facts[static_cast<std::size_t>(p)]);
      if (!first && key >= from) first = p;
      if (key <= to) last = p;
    }
  }
  if (!first || !last || *last < *first) {
    store.position = store.range_first = store.range_last = -1;
    store.has_current = false;
    return;
  }
  store.range_first = store.position = *first;
  store.range_last = *last;
  store.has_current = true;
  store.current = static_cast<std::uint64_t>(*first);
}

void rewind_facts(FactsStore& store) {
  store.found = 0;
  store.buffer_mode = 0;
  range_whole_store(store);
  store.has_field_fact = false;
}

void rewind_buffer(FactsStore& store) {
  store.found = 0;
  store.buffer_mode = 1;
  store.has_field_fact = false;
  if (store.selection.empty()) {
    store.has_current = false;
    return;
  }
  store.current = store.selection[0];
  store.selection_position = 1;
  store.has_current = true;
}

ExprValue fact_key_value(FactsStore& store, std::uint64_t position, std::uint64_t field) {
  const FactView fact = fact_view(store, position);
  store.has_field_fact = true;
  store.field_fact = position;
  if (field == 0 || field > fact.words.size()) return ExprValue::of_text(kNoElemText);
  const FactValue word = fact.words[field - 1];
  if (is_fact_text(word)) return ExprValue(store.pool.shared_text(fact_text_id(word)));
  return ExprValue(fact_word_number(word));
}

bool compare_fact_keys(FactsStore& store, std::uint64_t field, std::uint64_t x, std::uint64_t y,
                       bool descending) {
  const ExprValue a = fact_key_value(store, x, field);
  const ExprValue b = fact_key_value(store, y, field);
  return key_before(a, b, descending);
}

Status sort_fact_selection(FactsStore& store, std::uint64_t field, bool descending,
                           WorkMeter& meter) {
  std::vector<std::uint32_t>& selection = store.selection;
  const auto n = static_cast<std::int64_t>(selection.size());
  if (n < 2) return {};
  // 1-based and inclusive, as the ranges are kept.
  const auto entry = [&](std::int64_t i) -> std::uint32_t& {
    return selection[static_cast<std::size_t>(i - 1)];
  };
  // Every comparison is charged by what it reads, so that a sort made slow by the order of the
  // keys (the middle entry is the pivot) or by their length ends with its run. Once the meter has
  // ended the work every comparison answers false, so the scans stop at once; the sort then fails
  // with an empty text.
  const auto before = [&](std::uint32_t x, std::uint32_t y) {
    const ExprValue a = fact_key_value(store, x, field);
    const ExprValue b = fact_key_value(store, y, field);
    return meter.charge(key_comparison_work(a, b)) && key_before(a, b, descending);
  };
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  ranges.reserve(kMaxSortRanges);
  ranges.emplace_back(1, n);
  while (!ranges.empty()) {
    auto [lo, hi] = ranges.back();
    ranges.pop_back();
    while (true) {
      if (meter.ended()) return fail(std::string());
      std::int64_t i = lo;
      std::int64_t j = hi;
      const std::uint32_t pivot = entry((lo + hi) / 2);
      do {
        while (i < n && before(entry(i), pivot)) ++i;
        while (j > 1 && before(pivot, entry(j))) --j;
        if (i <= j) {
          std::swap(entry(i), entry(j));
          ++i;
          --j;
        }
        if (meter.ended()) return fail(std::string());
      } while (i <= j);
      if (i < hi) {
        if (ranges.size() >= kMaxSortRanges) return fail(std::string(kSortStackFull));
        ranges.emplace_back(i, hi);
      }
      hi = j;
      if (lo >= hi) break;
    }
  }
  if (store.buffer_mode != 0) rewind_buffer(store);
  return {};
}

}  // namespace qor
