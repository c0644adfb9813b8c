#include "shared/posting/carried_variables.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string_view>

#include "shared/chars.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/expr/variable_table.hpp"
#include "shared/lang/program/variable_use.hpp"
#include "shared/posting/cas_tree_compiler.hpp"
#include "shared/posting/posting_internal.hpp"

namespace qor {
namespace {

using Cells = std::map<std::uint16_t, std::string>;

// What the posting sets before any program of an operation runs: the date variables, the year
// and the month of the operation, and the amount and the day before each line.
constexpr std::uint16_t kPresetCells[] = {
    variable_cell('Y', 'R'), variable_cell('M', 'R'), variable_cell('D', 'R'),
    variable_cell('W', 'R'), variable_cell('Y', 'C'), variable_cell('M', 'C'),
    variable_cell('A', '@'), variable_cell('D', 'C'),
};

// The variable of an account word "*XY" ("*X" names X?, "*" alone ??), as the posting reads it.
void note_word_variable(std::string_view word, Cells& reads) {
  if (!word.starts_with('*')) return;
  std::size_t pos = 1;
  char32_t c[2] = {'?', '?'};
  for (char32_t& ch : c) {
    if (pos < word.size()) ch = chars::ascii_upper(utf8_next(word, pos));
  }
  reads.try_emplace(variable_cell(c[0], c[1]), variable_display_name(c[0], c[1]));
}

std::string kind_path(const CasTree& kinds, std::size_t kind) {
  std::vector<std::string_view> names;
  for (std::optional<std::size_t> at = kind; at && kinds.node(*at).parent;
       at = kinds.node(*at).parent) {
    names.push_back(kinds.node(*at).name);
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path += " / ";
    path += *it;
  }
  return path;
}

// The variables the questions on the path to the kind answer.
void note_path_questions(const CasTree& kinds, std::size_t kind, std::set<std::uint16_t>& cells) {
  for (std::optional<std::size_t> at = kind; at; at = kinds.node(*at).parent) {
    const std::string& name = kinds.node(*at).name;
    if (!name.starts_with('?')) continue;
    if (const auto question = posting::parse_question(chars::to_chars(name))) {
      cells.insert(variable_cell(question->first, question->second));
    }
  }
}

struct LineReads {
  const CasNode* line = nullptr;
  Cells reads;
};

void kind_reads(const CasTree& kinds, std::size_t kind, std::vector<CarriedVariableRead>& out) {
  std::set<std::uint16_t> assigned(std::begin(kPresetCells), std::end(kPresetCells));
  note_path_questions(kinds, kind, assigned);
  // One entry per program; a line without one reads by its account words alone.
  std::vector<LineReads> lines;
  std::map<const CompiledProgram*, std::size_t> by_program;
  for (const CasChild& child : kinds.node(kind).children) {
    const CasNode& node = kinds.node(child.index);
    if (!node.compiled) continue;
    const CompiledOperation& operation = *node.compiled;
    LineReads* entry = nullptr;
    if (operation.program) {
      const auto [it, fresh] = by_program.try_emplace(operation.program.get(), lines.size());
      if (fresh) {
        const VariableUse use = variable_use(*operation.program);
        for (const auto& [cell, name] : use.assigns) assigned.insert(cell);
        lines.push_back({&node, use.reads});
      }
      entry = &lines[it->second];
    } else {
      lines.push_back({&node, {}});
      entry = &lines.back();
    }
    note_word_variable(operation.debit, entry->reads);
    note_word_variable(operation.credit, entry->reads);
  }
  for (const LineReads& line : lines) {
    CarriedVariableRead found{kind_path(kinds, kind), line.line->name, {}};
    for (const auto& [cell, name] : line.reads) {
      if (!assigned.contains(cell)) found.variables.push_back(name);
    }
    if (!found.variables.empty()) out.push_back(std::move(found));
  }
}

}  // namespace

std::vector<CarriedVariableRead> carried_variable_reads(const CasTree& kinds) {
  std::vector<CarriedVariableRead> out;
  if (kinds.node_count() == 0) return out;
  for (const std::size_t index : cas_preorder(kinds)) {
    const CasNode& node = kinds.node(index);
    if (node.leaf || node.children.empty() || !posting::is_operation_kind(kinds, index)) continue;
    kind_reads(kinds, index, out);
  }
  return out;
}

}  // namespace qor
