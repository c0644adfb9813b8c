// The computed state of the accounting base kept between requests (facts, extra parameters, the
// named-value runtime, the cross matrix and what posting leaves between operations), and the
// readers of the three text inputs a full rebuild fills a new state from, in this order:
//
// PROTO.RPT: Cp866 text lines (0x1A ends the text). Only its leading prototype lines are read:
//   lines that are empty, all blanks, or begin with "*" are skipped; a prototype line is the
//   fact name and its field labels, each ended by "%" (a text after the last "%" is dropped),
//   trimmed of blanks, empty ones kept:    doc % Name % Sum %   ->  (doc, Name, Sum)
//   The first line without "%", with more than 32 pieces, or naming a fact already listed (the
//   built-in "ta" included) ends the prototypes.
// FACTS.B: Cp866 text lines (0x1A ends the text; LF, an optional CR before it). A fact is a
//   date line, value lines and an empty line (the end of the text also ends a fact):
//     dd.mm.yyyy    three decimal integers (32-bit, optional sign), day, month, year
//     N=<number>    a number value
//     S=<text>      a text value; the first value's first byte, when a text, is the fact's kind
//   Other lines inside a fact are ignored; empty lines between facts are skipped.
// EXTRA.B: Cp866 text lines, one opening value (month 0, day 0) of an extra parameter each:
//     <name: up to the end of the second word> <tag of 2 characters><value>
//   "S=" gives a text, any other tag (or none) a number (0 when the value is none). Lines of
//   fewer than two bytes are skipped.
//
// A file that is absent is read as empty; a read error, a malformed FACTS.B, or a store limit is
// returned and leaves the rebuild to drop the new state. Nothing here writes a file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared/base/file_names.hpp"
#include "shared/base/records/journal_record.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"
#include "shared/stores/cross_matrix.hpp"
#include "shared/stores/extra_store.hpp"
#include "shared/stores/extrd_runtime.hpp"
#include "shared/stores/facts_store.hpp"
#include "shared/stores/seeded_hash.hpp"

namespace qor {

inline constexpr std::size_t kMaxPrototypeWords = 32;

using PostingTextMap = std::unordered_map<std::string, std::string, SeededTextHash>;
using FactMonthFlags = std::array<std::uint8_t, 12>;

// Where posting stands between operations: the month being posted and the texts of the posting
// line carried out last (a program reads them as D, K and P). One value, so that a rollback puts
// it back whole.
struct PostingCarry {
  std::uint64_t month = 0;
  std::string debit_text;
  std::string credit_text;
  std::string third_text;

  bool operator==(const PostingCarry&) const = default;
};

struct AccountingState {
  FactsStore facts;
  std::optional<ExtrdRuntime> extrd;  // absent in a new state; a full rebuild puts one in
  ExtraStore extra;
  PostingCarry posting;
  CrossMatrix cross;
  PostingTextMap posting_text_map;                 // its own random seed
  std::optional<FactMonthFlags> fact_month_flags;  // the --factmonths the state was computed with
  bool posting_program = true;
  bool in_posting = false;
  JournalRecord current_record;  // meaningful only while in_posting is set
};

AccountingState new_accounting_state();

// The server's memory the stores hold for what programs keep, counted in this one place: the
// headers and value words of the facts, the entries of the extra parameters with their values
// and names as the image counts them, both pools (each text once, with what the pool keeps of
// it) and the key index of EXTRD.DAT (each entry as much as the record it stands for). Every
// term is kept by its store as it changes, so reading it costs nothing; a store that is absent
// adds nothing.
std::uint64_t stores_memory_bytes(const FactsStore* facts, const ExtraStore* extra,
                                  const ExtrdRuntime* extrd);

// The prototypes of a new store: the built-in "ta" list, then the prototype lines.
FactPrototypes parse_fact_prototypes(const std::vector<std::string>& lines);
// Appends the facts of the file's bytes; "Ошибка в FACTS.B (ddd/mmm/yyy)" for a bad date line,
// "Ошибка в FACTS.B (d)" for an "N=" that is no number, or the store's refusal.
Status parse_facts_input(BytesView content, FactsStore& facts);
// Sets the opening values of the file's bytes; the store's refusal when a limit is passed.
Status parse_extra_input(BytesView content, ExtraStore& extra);

// The same from the files of the data directory (names found ignoring letter case).
Status read_fact_prototypes(const std::filesystem::path& data_dir, FactsStore& facts);
Status read_facts_input(const std::filesystem::path& data_dir, FactsStore& facts);
Status read_extra_input(const std::filesystem::path& data_dir, ExtraStore& extra);
// The three readers in order into a new state's stores; the first error ends the reading.
Status read_rebuild_inputs(const std::filesystem::path& data_dir, AccountingState& state);

}  // namespace qor
