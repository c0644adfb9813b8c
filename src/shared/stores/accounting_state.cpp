#include "shared/stores/accounting_state.hpp"

#include <charconv>
#include <string_view>

#include "platform/fs.hpp"
#include "shared/encoding.hpp"
#include "shared/expr_value.hpp"
#include "shared/text/fst_format.hpp"
#include "shared/text_util.hpp"

namespace qor {
namespace {

// The text lines of FACTS.B and EXTRA.B: cut at 0x1A, split at LF, a CR before it dropped. Unlike
// the general text reader, an empty piece after the last LF is kept (it ends an open fact, which
// the end of the text does anyway).
std::vector<std::string> input_lines(BytesView content) {
  content = content.substr(0, content.find(Byte{0x1A}));
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = content.find(Byte{'\n'}, start);
    BytesView line = content.substr(start, end == BytesView::npos ? BytesView::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(cp866_to_string(line));
    if (end == BytesView::npos) break;
    start = end + 1;
  }
  return lines;
}

// The file's bytes, or nothing when it is absent (or its metadata cannot be read).
Result<std::optional<Bytes>> read_input(const std::filesystem::path& data_dir,
                                        std::string_view name) {
  const std::optional<std::filesystem::path> path = platform::find_entry(data_dir, name);
  if (!path || !platform::file_info(*path)) return std::optional<Bytes>();
  auto content = platform::read_file(*path);
  if (!content) return fail(std::move(content.error()));
  return std::optional<Bytes>(std::move(*content));
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
  // One sign at most; from_chars takes a "-" itself but no "+".
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct FactDate {
  std::int32_t day = 0;
  std::int32_t month = 0;
  std::int32_t year = 0;
};

std::optional<FactDate> parse_fact_date(std::string_view line) {
  const std::size_t first = line.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = line.find('.', first + 1);
  if (second == std::string_view::npos || line.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const auto day = parse_i32(line.substr(0, first));
  const auto month = parse_i32(line.substr(first + 1, second - first - 1));
  const auto year = parse_i32(line.substr(second + 1));
  if (!day || !month || !year) return std::nullopt;
  return FactDate{*day, *month, *year};
}

// The fact being read from FACTS.B.
struct OpenFact {
  FactDate date;
  std::uint8_t kind = 0;
  std::vector<FactValue> values;
};

Status append_open_fact(FactsStore& facts, std::optional<OpenFact>& fact) {
  if (!fact) return {};
  auto appended = append_fact_words(facts, fact->date.year, fact->date.month, fact->date.day,
                                    fact->kind, fact->values);
  fact.reset();
  return appended;
}

// Where the name of an EXTRA.B line ends: after its second blank-separated word, or the line's
// end when the line ends before the word does.
std::size_t extra_name_end(std::string_view line) {
  std::size_t at = line.find(' ');
  if (at == std::string_view::npos) return line.size();
  at = line.find_first_not_of(' ', at);
  if (at == std::string_view::npos) return line.size();
  at = line.find(' ', at);
  return at == std::string_view::npos ? line.size() : at;
}

// Moves `pos` past up to `count` characters of the text.
void skip_characters(std::string_view text, std::size_t& pos, int count) {
  for (; count > 0 && pos < text.size(); --count) (void)utf8_next(text, pos);
}

}  // namespace

namespace {

// What a pool keeps of a text beside its bytes: the handle, its hash, its kind, the slots of its
// lookup and the shared text's own block.
constexpr std::uint64_t kPoolTextOverhead = 64;

std::uint64_t pool_memory_bytes(const StringInterner& pool) {
  return pool.bytes() + kPoolTextOverhead * pool.size();
}

}  // namespace

std::uint64_t stores_memory_bytes(const FactsStore* facts, const ExtraStore* extra,
                                  const ExtrdRuntime* extrd) {
  std::uint64_t bytes = 0;
  if (facts != nullptr) {
    bytes += sizeof(FactHeader) * facts->headers.size() + sizeof(FactValue) * facts->values.size() +
             pool_memory_bytes(facts->pool);
  }
  if (extra != nullptr) {
    // The image's bytes of the entries count the texts of their values too, which the pool
    // counts already: only its overhead is added.
    bytes += sizeof(ExtraEntry) * extra->entries.size() + extra->image_bytes +
             kPoolTextOverhead * extra->pool.size();
  }
  if (extrd != nullptr) {
    const KeyIndex& index = extrd->key_index;
    bytes +=
        (sizeof(KeyIndexEntry) + 1) * index.slots.size() + kExtrdRecordBytes * index.entry_count;
  }
  return bytes;
}

AccountingState new_accounting_state() {
  AccountingState state;
  state.cross = new_cross_matrix();
  return state;
}

FactPrototypes parse_fact_prototypes(const std::vector<std::string>& lines) {
  FactPrototypes prototypes = {{std::string(kPostingFactKind), ",", ",", ",", ",", ","}};
  for (const std::string& line : lines) {
    if (line.find_first_not_of(' ') == std::string::npos || line.starts_with('*')) continue;
    std::vector<std::string> pieces;
    for (std::size_t start = 0, end; (end = line.find('%', start)) != std::string::npos;
         start = end + 1) {
      pieces.emplace_back(trim_blanks(std::string_view(line).substr(start, end - start)));
    }
    if (pieces.empty() || pieces.size() > kMaxPrototypeWords) break;
    bool repeated = false;
    for (const auto& list : prototypes) repeated = repeated || list.front() == pieces.front();
    if (repeated) break;
    prototypes.push_back(std::move(pieces));
  }
  return prototypes;
}

Status parse_facts_input(BytesView content, FactsStore& facts) {
  std::optional<OpenFact> fact;
  for (const std::string& line : input_lines(content)) {
    if (!fact) {
      if (line.empty()) continue;
      const std::optional<FactDate> date = parse_fact_date(line);
      if (!date) return fail("Ошибка в FACTS.B (ddd/mmm/yyy)", ErrorKind::kInvalidData);
      fact = OpenFact{*date, 0, {}};
    } else if (line.empty()) {
      if (auto appended = append_open_fact(facts, fact); !appended) return appended;
    } else if (line.starts_with("N=")) {
      const std::optional<double> number = parse_number(std::string_view(line).substr(2));
      if (!number) return fail("Ошибка в FACTS.B (d)", ErrorKind::kInvalidData);
      fact->values.push_back(fact_number_word(*number));
    } else if (line.starts_with("S=")) {
      const std::string_view text = std::string_view(line).substr(2);
      if (fact->values.empty()) fact->kind = char_to_cp866(text);
      const std::optional<std::uint32_t> id = facts.pool.try_intern(text);
      if (!id) return fail("слишком много различных строк", ErrorKind::kInvalidData);
      fact->values.push_back(fact_text_word(*id));
    }
  }
  return append_open_fact(facts, fact);
}

Status parse_extra_input(BytesView content, ExtraStore& extra) {
  for (const std::string& line : input_lines(content)) {
    if (line.size() < 2) continue;
    const std::string_view text(line);
    const std::size_t name_end = extra_name_end(text);
    std::size_t tag_start = name_end;
    skip_characters(text, tag_start, 1);
    std::size_t value_start = tag_start;
    skip_characters(text, value_start, 2);
    const std::string_view name = text.substr(0, name_end);
    const std::string_view value = text.substr(value_start);
    if (text.substr(tag_start, value_start - tag_start) == "S=") {
      if (auto set = set_extra_value(extra, name, value, kNoNumber, 0, 0); !set) return set;
    } else {
      const std::size_t digits = value.find_first_not_of(' ');
      const std::string_view number_text =
          digits == std::string_view::npos ? std::string_view() : value.substr(digits);
      const double number = parse_number(number_text).value_or(0.0);
      if (auto set = set_extra_value(extra, name, "", number, 0, 0); !set) return set;
    }
  }
  return {};
}

Status read_fact_prototypes(const std::filesystem::path& data_dir, FactsStore& facts) {
  auto content = read_input(data_dir, kProtoRptFile);
  if (!content) return fail(std::move(content.error()));
  // Only the prototype lines are taken from this form; nothing of it is compiled or run here.
  facts.prototypes =
      parse_fact_prototypes(*content ? cp866_to_lines(**content) : std::vector<std::string>());
  return {};
}

Status read_facts_input(const std::filesystem::path& data_dir, FactsStore& facts) {
  auto content = read_input(data_dir, kFactsInputFile);
  if (!content) return fail(std::move(content.error()));
  if (!*content) return {};
  return parse_facts_input(**content, facts);
}

Status read_extra_input(const std::filesystem::path& data_dir, ExtraStore& extra) {
  auto content = read_input(data_dir, kExtraInputFile);
  if (!content) return fail(std::move(content.error()));
  if (*content) return parse_extra_input(**content, extra);
  return {};
}

Status read_rebuild_inputs(const std::filesystem::path& data_dir, AccountingState& state) {
  if (auto read = read_fact_prototypes(data_dir, state.facts); !read) return read;
  if (auto read = read_facts_input(data_dir, state.facts); !read) return read;
  return read_extra_input(data_dir, state.extra);
}

}  // namespace qor
