// Facts, arrays and sorting statements of a run: FACT and the facts queries turn their fields into
// values and pattern elements for the facts store; ARRAY and SORT ARRAY work on the run's arrays;
// ARRAY % drops the per-run extra parameters. The stores report nothing back; the statements
// fail only on evaluation, on ERASE outside a coefficient file, on FACT without a store and on
// an exhausted sort stack.
#include <fmt/format.h>

#include <cmath>

#include "shared/chars.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/program/text_ops.hpp"
#include "shared/lang/run/facts_statements.hpp"
#include "shared/lang/run/run_context.hpp"
#include "shared/lang/run/run_facts.hpp"
#include "shared/lang/run/run_internal.hpp"
#include "shared/stores/extra_store.hpp"
#include "shared/stores/facts_store.hpp"

namespace qor {
namespace {

constexpr std::string_view kArrayNotNumeric = " Нечисловое значение в аpифметической опеpации";
constexpr std::string_view kFactOutside = " Диpектива FACT пpименима только в файлах-коэффициентах";
// The ta facts are posting's record of every posting, which the standard reports read: a program
// a client sends could forge or hide postings with them, beyond what its rights let it enter.
constexpr std::string_view kPostingFactAdded =
    " Пpогpамма клиента не может добавлять ta-факты: их ведет пpоводка";
constexpr std::string_view kPostingFactErased =
    " Пpогpамма клиента не может стиpать ta-факты: их ведет пpоводка";
constexpr std::string_view kEraseOutside =
    " Диpектива ERASE пpименима только в файлах-коэффициентах";
constexpr std::uint32_t kEraseOp = 3;

std::vector<char32_t> array_chars_of(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < text.size();) out.push_back(utf8_next(text, pos));
  return out;
}

// The capture variable named by the characters after the first one of the text.
FactStatementItem capture_of(const std::vector<char32_t>& c) {
  FactStatementItem e;
  e.kind = FactItemKind::kVariable;
  e.first = c.size() > 1 ? chars::ascii_upper(c[1]) : '?';
  e.second = c.size() > 2 ? chars::ascii_upper(c[2]) : '?';
  return e;
}

FactStatementItem any_value() {
  FactStatementItem e;
  e.kind = FactItemKind::kAny;
  e.first = ' ';
  e.second = ' ';
  return e;
}

// Makes the item the value's one in place: a query run once a posting mostly evaluates a field
// to the text of its last run, which is then neither copied nor given new storage.
void set_value(FactStatementItem& e, const ExprValue& v, bool no_number_for_text) {
  e.kind = FactItemKind::kValue;
  e.first = ' ';
  e.second = ' ';
  e.is_text = v.is_text();
  if (e.is_text) {
    if (e.text != v.text()) e.text = v.text();
    e.number = no_number_for_text ? kNoNumber : 0.0;
  } else {
    e.text.clear();
    e.number = v.number();
  }
}

FactStatementItem value_of(const ExprValue& v, bool no_number_for_text) {
  FactStatementItem e;
  set_value(e, v, no_number_for_text);
  return e;
}

const std::vector<std::string>* listed_kind(const FactsStore* store, std::string_view kind) {
  if (store == nullptr) return nullptr;
  for (const auto& entry : store->prototypes) {
    if (!entry.empty() && entry.front() == kind) return &entry;
  }
  return nullptr;
}

}  // namespace

std::string fact_kind_name(std::string_view first_field) {
  std::string kind(first_field);
  if (kind.starts_with('\'')) kind.erase(0, 1);
  if (kind.ends_with('\'')) kind.pop_back();
  return kind;
}

std::vector<std::string> fact_statement_fields(const CoefficientHost& host, std::string_view text) {
  std::vector<std::string> words = coefficient::split_words(text);
  if (words.empty()) return words;
  const std::string kind = fact_kind_name(words.front());
  const FactsStore* store = host.environment.stores.facts;
  const std::vector<std::string>* listed = listed_kind(store, kind);
  const std::size_t limit = listed != nullptr ? listed->size() - 1 + 2 : SIZE_MAX;
  std::vector<std::string> fields;
  fields.push_back(words.front());
  for (std::size_t f = 1; f < words.size() && fields.size() < limit; ++f) {
    if (store != nullptr && f + 1 < words.size() && prefer_next_text(*store, kind, words[f])) ++f;
    fields.push_back(words[f]);
  }
  return fields;
}

std::expected<std::vector<FactStatementItem>, RunError> fact_query_elements(CoefficientHost& host,
                                                                            std::string_view text) {
  std::vector<FactStatementItem> elements;
  const auto plan = plan_fact_query(host, fact_statement_fields(host, text));
  if (auto filled = fill_fact_query_elements(host, plan, elements); !filled) {
    return std::unexpected(std::move(filled.error()));
  }
  return elements;
}

std::vector<CoefficientHost::FactQueryField> plan_fact_query(
    const CoefficientHost& host, const std::vector<std::string>& fields) {
  using Field = CoefficientHost::FactQueryField;
  std::vector<Field> plan;
  plan.reserve(fields.size());
  for (std::size_t f = 0; f < fields.size(); ++f) {
    const std::string& field = fields[f];
    Field planned;
    if (field == "??") {
      planned.fixed = any_value();
    } else if (field.size() < 4 && field.starts_with('?')) {
      planned.fixed = capture_of(array_chars_of(field));
    } else if (f > 0 && field.starts_with('`')) {
      planned.kind = Field::Kind::kBackquoted;
      planned.expression = field.substr(1);
      planned.compiled = host.find_expression(planned.expression);
      if (planned.compiled != nullptr) planned.variable = plain_variable_cell(*planned.compiled);
    } else if (f == 0) {
      planned.fixed = value_of(ExprValue::of_text(fact_kind_name(field)), false);
    } else {
      planned.kind = Field::Kind::kValue;
      planned.expression = field;
      planned.compiled = host.find_expression(planned.expression);
      // A constant gives the same item at every run of the query.
      if (planned.compiled != nullptr && planned.compiled->tag == CompiledExpr::Tag::kConstant) {
        planned.kind = Field::Kind::kFixed;
        planned.fixed = value_of(planned.compiled->constant, false);
      } else if (planned.compiled != nullptr) {
        planned.variable = plain_variable_cell(*planned.compiled);
      }
    }
    plan.push_back(std::move(planned));
  }
  return plan;
}

namespace {

// The item an evaluated (not kFixed) field stands for with the value.
void set_evaluated_item(const CoefficientHost::FactQueryField& field, const ExprValue& v,
                        FactStatementItem& element) {
  if (field.kind == CoefficientHost::FactQueryField::Kind::kValue) {
    set_value(element, v, false);
    return;
  }
  // A backquoted field whose value is "??" or a capture name works as that item.
  if (v.is_text() && v.text() == "??") {
    element = any_value();
    return;
  }
  // A capture name is "?", an ASCII letter and maybe an ASCII letter or digit: two or three
  // bytes, looked at before any characters are decoded.
  const std::string_view t = v.is_text() ? std::string_view(v.text()) : std::string_view();
  if ((t.size() == 2 || t.size() == 3) && t[0] == '?' && chars::is_ascii_letter(t[1]) &&
      (t.size() == 2 || chars::is_ascii_letter(t[2]) || chars::is_ascii_digit(t[2]))) {
    element = capture_of(array_chars_of(t));
  } else {
    set_value(element, v, true);
  }
}

std::expected<void, RunError> fill_evaluated_item(CoefficientHost& host,
                                                  const CoefficientHost::FactQueryField& field,
                                                  FactStatementItem& element) {
  // A field of one variable (the key of a search in a loop) is its cell, read as the
  // evaluator would read it, without the evaluator's way there.
  if (const VariableTable* plain = host.plain_variables(); plain != nullptr && field.variable) {
    const std::uint16_t cell = *field.variable;
    // A value item holding the very text is what the text makes of it (neither "??" nor a
    // capture name makes a value item), so it stays as it is.
    if (plain->flags[cell] && element.kind == FactItemKind::kValue && element.is_text &&
        element.text == *plain->texts[cell]) {
      return {};
    }
    set_evaluated_item(field, var_get_cell(*plain, cell), element);
    return {};
  }
  auto v = field.compiled != nullptr ? eval_in_run(host, *field.compiled)
                                     : eval_name_or_expression(host, field.expression);
  if (!v) return std::unexpected(std::move(v.error()));
  set_evaluated_item(field, *v, element);
  return {};
}

}  // namespace

std::expected<void, RunError> fill_fact_query_elements(
    CoefficientHost& host, std::span<const CoefficientHost::FactQueryField> plan,
    std::vector<FactStatementItem>& elements) {
  using Field = CoefficientHost::FactQueryField;
  // The fixed items of a list made from the same plan are already in place.
  const bool fresh = elements.size() != plan.size();
  if (fresh) elements.assign(plan.size(), FactStatementItem{});
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const Field& field = plan[i];
    if (field.kind == Field::Kind::kFixed) {
      if (fresh) elements[i] = field.fixed;
      continue;
    }
    if (auto filled = fill_evaluated_item(host, field, elements[i]); !filled) return filled;
  }
  return {};
}

StepResult exec_fact(CoefficientHost& host, const instr::Fact& s) {
  const std::vector<std::string> fields = fact_statement_fields(host, s.text);
  std::vector<ExprValue> values;
  if (!fields.empty()) values.push_back(ExprValue::of_text(fact_kind_name(fields.front())));
  for (std::size_t f = 1; f < fields.size(); ++f) {
    auto v = eval_name_or_expression(host, fields[f]);
    if (!v) return std::unexpected(std::move(v.error()));
    values.push_back(std::move(*v));
  }
  const auto year = static_cast<std::int32_t>(variable_as_integer(host, 'Y', 'C'));
  const auto month = static_cast<std::int32_t>(variable_as_integer(host, 'M', 'C'));
  const auto day = static_cast<std::int32_t>(variable_as_integer(host, 'D', 'C'));
  if (host.environment.stores.facts == nullptr) {
    return std::unexpected(positioned_error(host, kFactOutside));
  }
  if (host.reach().ta_facts_read_only && !values.empty() &&
      values.front().text() == kPostingFactKind) {
    return std::unexpected(positioned_error(host, kPostingFactAdded));
  }
  // A fact the store refuses (too many values, a full pool) ends the run; nothing is appended.
  if (auto appended = append_fact(*host.environment.stores.facts, year, month, day, values);
      !appended) {
    return std::unexpected(positioned_error(host, appended.error().message));
  }
  return {};
}

StepResult exec_fact_query(CoefficientHost& host, const instr::FactQuery& s) {
  if (s.op == kEraseOp && !host.coefficient) {
    return std::unexpected(positioned_error(host, kEraseOutside));
  }
  std::vector<std::unique_ptr<CoefficientHost::FactQueryMemo>>& memos = host.fact_query_memos;
  if (memos.size() <= host.instruction_index) memos.resize(host.instruction_index + 1);
  std::unique_ptr<CoefficientHost::FactQueryMemo>& memo = memos[host.instruction_index];
  if (!memo) {
    memo = std::make_unique<CoefficientHost::FactQueryMemo>();
    memo->fields = plan_fact_query(host, fact_statement_fields(host, s.text));
    // The fixed items are filled once, so only the evaluated ones can differ between runs.
    for (std::size_t i = 0; i < memo->fields.size(); ++i) {
      if (memo->fields[i].kind != CoefficientHost::FactQueryField::Kind::kFixed) {
        memo->select.varying.push_back(static_cast<std::uint32_t>(i));
      }
    }
    memo->select.varying_known = true;
    if (auto filled = fill_fact_query_elements(host, memo->fields, memo->elements); !filled) {
      return std::unexpected(std::move(filled.error()));
    }
  } else {
    // The fixed items of the first run are in place; only the evaluated ones are made again.
    for (const std::uint32_t i : memo->select.varying) {
      if (auto filled = fill_evaluated_item(host, memo->fields[i], memo->elements[i]); !filled) {
        return std::unexpected(std::move(filled.error()));
      }
    }
  }
  FactsStore* facts = host.environment.stores.facts;
  if (facts == nullptr) return {};
  const FactErasure erasure =
      host.reach().ta_facts_read_only ? FactErasure::kKeepPostingFacts : FactErasure::kAny;
  facts_select(*facts, memo->elements, static_cast<FactStatement>(s.op), host.variables, host.meter,
               &memo->select, erasure);
  if (facts->erase_refused != 0) return std::unexpected(positioned_error(host, kPostingFactErased));
  return {};
}

StepResult exec_rewind_facts(CoefficientHost& host, const instr::RewindFacts& s) {
  if (!s.range) {
    if (host.environment.stores.facts != nullptr) rewind_facts(*host.environment.stores.facts);
    return {};
  }
  double bounds[2] = {0, 0};
  const std::string* operands[2] = {&s.range->first, &s.range->second};
  for (int k = 0; k < 2; ++k) {
    auto v = eval_name_or_expression(host, *operands[k]);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!v->is_number()) return std::unexpected(positioned_error(host, kArrayNotNumeric));
    bounds[k] = v->number();
  }
  if (host.environment.stores.facts != nullptr) {
    select_facts_by_dates(*host.environment.stores.facts, bounds[0], bounds[1], host.meter);
  }
  return {};
}

StepResult exec_rewind_buffer(CoefficientHost& host) {
  if (host.environment.stores.facts != nullptr) rewind_buffer(*host.environment.stores.facts);
  return {};
}

StepResult exec_sort_buffer(CoefficientHost& host, const instr::SortBuffer& s) {
  auto v = eval_name_or_expression(host, s.key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!v->is_number()) return std::unexpected(positioned_error(host, kArrayNotNumeric));
  if (host.environment.stores.facts == nullptr) return {};
  const double x = v->number();
  const double magnitude = std::isnan(x) ? 0.0 : std::fabs(x) + 0.5;
  const std::uint64_t field =
      magnitude >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(magnitude);
  if (auto sorted = sort_fact_selection(*host.environment.stores.facts, field, x < 0, host.meter);
      !sorted) {
    return std::unexpected(positioned_error(host, sorted.error().message));
  }
  return {};
}

StepResult exec_array_decl(CoefficientHost& host, const instr::ArrayDecl& s) {
  host.letter_arrays.erase(s.name);
  return {};
}

StepResult exec_array_all(CoefficientHost& host) {
  if (host.environment.stores.extra_store != nullptr) {
    remove_percent_extras(*host.environment.stores.extra_store, host.meter);
  }
  return {};
}

StepResult exec_sort_array(CoefficientHost& host, const instr::SortArray& s) {
  const auto it = host.letter_arrays.find(s.first);
  const std::size_t length =
      it != host.letter_arrays.end() ? static_cast<std::size_t>(it->second.last_index()) : 0;
  // The sorted array holds a value at every index up to the last one, a missing one made 0; the
  // values it comes to hold beyond those of the array it replaces count before any is made.
  const auto target = host.letter_arrays.find(s.second == kNoSecondArray ? s.first : s.second);
  const std::size_t replaced = target != host.letter_arrays.end() ? target->second.size() : 0;
  if (length > replaced && !may_hold(host, length - replaced)) return {};
  std::vector<ExprValue> dense;
  if (it != host.letter_arrays.end()) {
    const LetterArray& a = it->second;
    dense.assign(length, ExprValue(0.0));
    a.for_each([&](std::int64_t index, const ExprValue& value) {
      dense[static_cast<std::size_t>(index - 1)] = value;
    });
    if (!host.meter.charge(length / 8)) return {};
  }
  if (s.second == kNoSecondArray) {
    if (dense.size() < 2) return {};
    if (auto sorted = sort_values_in_place(dense, host.meter); !sorted) {
      return std::unexpected(positioned_error(host, sorted.error()));
    }
    LetterArray& a = host.letter_arrays[s.first];
    for (std::size_t k = 0; k < dense.size(); ++k) {
      a.set(static_cast<std::int64_t>(k + 1), std::move(dense[k]));
    }
    return {};
  }
  auto order = index_sort(dense, host.meter);
  if (!order) return std::unexpected(positioned_error(host, order.error()));
  LetterArray& b = host.letter_arrays[s.second];
  b.clear();
  for (std::size_t k = 0; k < order->size(); ++k) {
    b.set(static_cast<std::int64_t>(k + 1), ExprValue(static_cast<double>((*order)[k])));
  }
  return {};
}

}  // namespace qor
