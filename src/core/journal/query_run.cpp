// The run of a journal query: the single operation of KEY=, or the walk over the month files of
// the interval with its filters and collapsed groups, framed by the header and count lines.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>
#include <type_traits>
#include <vector>

#include "core/journal/query.hpp"
#include "core/messages.hpp"
#include "shared/base/journal_file.hpp"
#include "shared/encoding.hpp"
#include "shared/text/month_names.hpp"
#include "shared/text/operation_text.hpp"
#include "shared/text/pas_ops.hpp"
#include "shared/text/rup_compare.hpp"

namespace qor {

namespace {

constexpr std::string_view kRecordOutside = "E-25: номеp записи {} выходит за гpаницы файла";
constexpr std::string_view kNoRightFor = "E-03: нет пpава на пpосмотp опеpаций пользователя {}";
constexpr std::string_view kSingleHeader = "·{} Дата          Сумма Опеpация {}{} в {}";
constexpr std::string_view kWalkHeader = "·{} Дата          Сумма Опеpации ";
constexpr std::string_view kOFormHeader = "  Опеpации {} (O-фоpма)";
constexpr std::string_view kNothingFound =
    "                     Нет опеpаций в указанном интеpвале";
constexpr std::string_view kFoundCount = "■ Найдено опеpаций: {}";
constexpr std::string_view kGroupLevel = " - ГРУППА {{ {} оп. }} ";
constexpr Byte kQueryDotByte = 0xFA;
constexpr double kSumTolerance = 0.000001;
constexpr std::size_t kMaxTailBlanks = 37;
// The work of a record the walk reads and filters, and of each line of an operation it lists.
constexpr std::uint64_t kRecordWork = 2;
constexpr std::uint64_t kLineWork = 8;

std::vector<std::string> answer_lines(DirectiveAnswer answer) {
  if (answer.pending && !answer.pending->empty()) answer.lines.push_back(*answer.pending);
  return std::move(answer.lines);
}

std::vector<std::string> one_line(std::string text) { return {std::move(text)}; }

// The first `b` at or after `from`; npos when there is none. (memchr: the generic find of a byte
// view goes one byte at a time, and every record of a walk is searched.)
std::size_t find_byte(BytesView text, Byte b, std::size_t from) {
  if (from >= text.size()) return BytesView::npos;
  const void* at = std::memchr(text.data() + from, b, text.size() - from);
  return at == nullptr ? BytesView::npos
                       : static_cast<std::size_t>(static_cast<const Byte*>(at) - text.data());
}

// The author of an operation: the bytes between the first and the second "·" of its text.
BytesView author_bytes(BytesView text) {
  const std::size_t first = find_byte(text, kQueryDotByte, 0);
  if (first == BytesView::npos) return {};
  const std::size_t end = find_byte(text, kQueryDotByte, first + 1);
  return text.substr(first + 1, end == BytesView::npos ? BytesView::npos : end - first - 1);
}

// The number part of the key in the tail of an operation text; empty when there is none.
BytesView key_number(const JournalRecord& record) {
  const BytesView key = record.key_bytes();
  return key.empty() ? key : key.substr(1);
}

JournalRecord read_or_zero(const OperationIndex& index, int month, std::int64_t n) {
  auto record = read_journal_record(index, month, n);
  return record ? *record : JournalRecord();
}

// Records of one month file read by number, in blocks that grow while the walk goes on, so a
// walk of one day reads a few records and a walk of a month reads the file in large pieces. The
// file is read straight into the records handed out, so no record is copied on the way.
class MonthRecords {
 public:
  MonthRecords(const OperationIndex& index, int month, std::int64_t count) : count_(count) {
    auto file = JournalFile::open(month_file_path(index, month), JournalFile::Mode::kRead);
    if (file) file_.emplace(std::move(*file));
  }

  // Record n (1-based, at most the count); zero bytes when it cannot be read. The reference
  // holds until the next read.
  const JournalRecord& read(std::int64_t n) {
    if (n < first_ || n >= first_ + loaded_) load(n);
    if (n >= first_ + loaded_) return kZeroRecord;
    return block_[static_cast<std::size_t>(n - first_)];
  }

 private:
  static constexpr std::int64_t kFirstBlock = 8;
  static constexpr std::int64_t kLargestBlock = 2048;
  static inline const JournalRecord kZeroRecord{};

  // A record is its bytes and nothing more, so a block of records is a block of file bytes.
  static_assert(std::is_trivially_copyable_v<JournalRecord>);
  static_assert(sizeof(JournalRecord) == kJournalRecordSize);

  void load(std::int64_t n) {
    first_ = n;
    loaded_ = 0;
    if (!file_) return;
    const std::int64_t wanted = std::min(block_records_, count_ - n + 1);
    block_.resize(static_cast<std::size_t>(wanted));
    const std::span<Byte> bytes(reinterpret_cast<Byte*>(block_.data()),
                                block_.size() * kJournalRecordSize);
    const auto offset = static_cast<std::uint64_t>(n - 1) * kJournalRecordSize;
    auto got = file_->read_some(offset, bytes);
    if (got) loaded_ = static_cast<std::int64_t>(*got / kJournalRecordSize);
    block_records_ = std::min(block_records_ * 2, kLargestBlock);
  }

  std::int64_t count_;
  std::optional<JournalFile> file_;
  std::vector<JournalRecord> block_;
  std::int64_t first_ = 0;
  std::int64_t loaded_ = 0;
  std::int64_t block_records_ = kFirstBlock;
};

class JournalWalk {
 public:
  // The lines go to the answer as texts, or to `encoded` as answer file bytes when it is given,
  // handed on to `sink` as they pass its room.
  JournalWalk(const JournalQueryContext& context, const JournalQuery& query,
              const UserRights& requester, DirectiveAnswer& answer, Bytes* encoded,
              WorkMeter& meter, const ListingSink& sink)
      : context_(context),
        query_(query),
        answer_(answer),
        encoded_(encoded),
        meter_(meter),
        sink_(sink),
        room_(sink.room) {
    const std::uint64_t lines =
        query.o_form ? 1 : std::max<std::uint64_t>(context.lines_per_operation, 2);
    operation_work_ = lines * kLineWork;
    for (const std::string& piece : query.path) path_.push_back(to_cp866_bytes(piece));
    word_ = to_cp866_bytes(query.word);
    for (const std::string& user : query.users) users_.push_back(to_cp866_bytes(user));
    requester_ = to_cp866_bytes(requester.name);
  }

  // Lists the matching operations and gives how many records were found; when the meter ends the
  // walk, what it had found by then.
  std::uint64_t run() {
    walk();
    trim_lines();
    return found_;
  }

 private:
  // A listing of a month holds hundreds of thousands of lines. A vector grown a line at a time to
  // that size moves every line many times and takes fresh memory at each step, which costs more
  // than making the lines; so room for every line the month can add is made before its walk (at
  // most kMostReservedLines in all, the rest grows as usual), and a walk that listed far fewer
  // gives back the room it did not use.
  static constexpr std::size_t kMostReservedLines = std::size_t{1} << 20;

  // Room in the encoded bytes for as many records as a typical line length takes; a longer
  // listing grows as usual.
  static constexpr std::size_t kReservedBytesPerLine = 32;
  static constexpr std::size_t kMostReservedBytes = std::size_t{1} << 28;

  void reserve_lines(std::int64_t records) {
    const std::size_t per_record =
        query_.o_form ? 1 : std::max<std::size_t>(context_.lines_per_operation, 2);
    if (encoded_ != nullptr) {
      const std::size_t wanted =
          std::min(encoded_->size() + static_cast<std::size_t>(records) * per_record *
                                          (query_.o_form ? 4 : 1) * kReservedBytesPerLine,
                   kMostReservedBytes);
      if (wanted > encoded_->capacity()) encoded_->reserve(wanted);
      return;
    }
    const std::size_t wanted =
        std::min(answer_.lines.size() + static_cast<std::size_t>(records) * per_record + 1,
                 kMostReservedLines);
    if (wanted > answer_.lines.capacity()) answer_.lines.reserve(wanted);
  }

  // Leaves room for one more line (the count line) and little more.
  void trim_lines() {
    if (encoded_ != nullptr) return;  // the bytes are written once and freed: no copy to trim
    std::vector<std::string>& lines = answer_.lines;
    if (lines.capacity() <= 2 * lines.size() + 64) return;
    std::vector<std::string> kept;
    kept.reserve(lines.size() + 1);
    std::move(lines.begin(), lines.end(), std::back_inserter(kept));
    lines = std::move(kept);
  }

  void walk() {
    const OperationIndex& index = *context_.index;
    const std::int64_t last_date = static_cast<std::int64_t>(query_.month_to) * 100 + query_.day_to;
    const std::int64_t first_date =
        static_cast<std::int64_t>(query_.month_from) * 100 + query_.day_from;
    for (std::uint64_t m = query_.month_from; m <= query_.month_to && m <= 12; ++m) {
      const std::int64_t count = index.record_counts[m];
      if (count < 0) continue;
      const int month = static_cast<int>(m);
      std::int64_t n = 1;
      if (m == query_.month_from) {
        const std::uint64_t start = index.day_starts[m][static_cast<std::size_t>(query_.day_from)];
        if (start != kNoDayStart) n = static_cast<std::int64_t>(start) + 1;
      }
      MonthRecords records(index, month, count);
      reserve_lines(count - n + 1);
      for (; n <= count; ++n) {
        if (!meter_.charge(kRecordWork)) return;
        const JournalRecord& record = records.read(n);
        if (!passes_filters(record)) continue;
        const std::int64_t date =
            static_cast<std::int64_t>(m) * 100 + static_cast<std::int8_t>(record.day());
        if (date > last_date) return;
        if (date < first_date) continue;
        if (!passes_user(record)) continue;
        ++found_;
        if (query_.group_mode) {
          take_in_group(record, month);
        } else {
          write(record, month);
        }
      }
    }
  }

  bool passes_filters(const JournalRecord& record) const {
    if (query_.sum_given) {
      const double amount = record.amount();
      if (!(amount >= query_.sum_from - kSumTolerance && amount <= query_.sum_to + kSumTolerance)) {
        return false;
      }
    }
    for (std::size_t i = 0; i < path_.size(); ++i) {
      if (i >= static_cast<std::size_t>(kJournalCasLevels)) return false;
      if (!rup_compare_bytes(path_[i], record.cas_level_bytes(static_cast<int>(i) + 1))) {
        return false;
      }
    }
    if (!word_.empty() && !holds_word(record)) return false;
    return !record.is_blank();
  }

  bool holds_word(const JournalRecord& record) const {
    const BytesView word(word_);
    if (record.text_bytes().find(word) != BytesView::npos) return true;
    for (int level = 1; level <= kJournalCasLevels; ++level) {
      BytesView text = record.cas_level_bytes(level);
      if (text.empty()) continue;
      if (text[0] == 0 || text[0] == '?') text.remove_prefix(1);
      if (text.find(word) != BytesView::npos) return true;
      if (record.cas_level_bytes(level)[0] == '?' &&
          record.cas_parameter_value(level).find(word) != BytesView::npos) {
        return true;
      }
    }
    return false;
  }

  bool passes_user(const JournalRecord& record) const {
    if (query_.all_users) return true;
    const BytesView author = author_bytes(record.text_bytes());
    if (users_.empty()) return author == BytesView(requester_);
    return std::any_of(users_.begin(), users_.end(),
                       [&](const Bytes& user) { return author == BytesView(user); });
  }

  void take_in_group(const JournalRecord& record, int month) {
    const BytesView level1 = record.cas_level_bytes(1);
    const bool opens = level1 == as_bytes("{");
    const bool closes = level1 == as_bytes("}");
    if (!group_open_ && opens) {
      group_open_ = true;
      members_ = -1;
      group_sum_ = -record.amount();
      opening_number_ = cp866_to_string(key_number(record));
    }
    if (group_open_ && !closes) {
      ++members_;
      group_sum_ += record.amount();
      last_ = record;
      return;
    }
    if (group_open_) {
      group_open_ = false;
      write(group_record(record, month), month);
      return;
    }
    write(record, month);
  }

  void write(const JournalRecord& record, int month) {
    // The walk looks at the meter again at its next record.
    meter_.charge(operation_work_);
    if (encoded_ != nullptr) {
      encode_journal_lines(context_, *encoded_, record, month, query_.o_form);
      if (encoded_->size() >= room_ && sink_.take) room_ = sink_.take(*encoded_);
    } else {
      format_journal_lines(context_, answer_, record, month, query_.o_form);
    }
  }

  // The closing record carrying the group's sum, its text tail and the levels of its last member.
  JournalRecord group_record(const JournalRecord& closing, int month) const {
    JournalRecord group = closing;
    group.set_amount(group_sum_);
    const std::string closing_text = closing.text();
    const char letter = month_key_letter(month);
    const std::string tail =
        fmt::format("·{}·{}·{}{}··{}{}", first_chars(dot_field_1(closing_text), 12),
                    first_chars(dot_field_2(closing_text), 30), letter, opening_number_, letter,
                    cp866_to_string(key_number(closing)));
    const auto tail_chars = static_cast<std::int64_t>(utf8_length(tail));
    constexpr auto kTextChars = static_cast<std::int64_t>(operation_text::kLength);
    std::string text = first_chars(last_.text(), kTextChars - tail_chars);
    const auto used = static_cast<std::int64_t>(utf8_length(text)) + tail_chars;
    const std::int64_t blanks =
        std::clamp<std::int64_t>(kTextChars - used, 0, static_cast<std::int64_t>(kMaxTailBlanks));
    text.append(static_cast<std::size_t>(blanks), ' ');
    text += tail;
    group.store_text(text);
    bool marked = false;
    for (int level = 1; level <= kJournalCasLevels; ++level) {
      const BytesView source = last_.cas_level_bytes(level);
      const bool cleared = !source.empty() && (source[0] == 0 || source[0] == '?');
      group.store_cas_level(level, cleared ? std::string() : last_.cas_level(level));
      if (!marked && (cleared || source.empty())) {
        group.store_cas_level(level, fmt::format(fmt::runtime(kGroupLevel), members_));
        marked = true;
      }
    }
    return group;
  }

  const JournalQueryContext& context_;
  const JournalQuery& query_;
  DirectiveAnswer& answer_;
  Bytes* encoded_;
  WorkMeter& meter_;
  const ListingSink& sink_;
  std::size_t room_;
  std::uint64_t operation_work_ = 0;
  std::vector<Bytes> path_;
  Bytes word_;
  std::vector<Bytes> users_;
  Bytes requester_;
  std::uint64_t found_ = 0;
  bool group_open_ = false;
  std::int64_t members_ = 0;
  double group_sum_ = 0.0;
  std::string opening_number_;
  JournalRecord last_;
};

std::vector<std::string> single_operation(const JournalQueryContext& context,
                                          const JournalQuery& query, const UserRights& requester) {
  const OperationIndex& index = *context.index;
  const char letter = query.key[0];
  const int month = key_month(letter);
  const std::string number = query.key.substr(1);
  std::int64_t n = 0;
  if (query.key_is_number) {
    n = std::strtoll(number.c_str(), nullptr, 10);
  } else {
    n = static_cast<std::int64_t>(trie_lookup(index.key_index, number));
    if (n == 0) return one_line(fmt::format("{}{}{}", kNoOperationWithKey, letter, number));
  }
  const std::int64_t count = index.record_counts[static_cast<std::size_t>(month)];
  if (count < 0) return one_line(fmt::format("{}{}{}", kNoOperationWithKey, letter, number));
  if (query.key_is_number && (n < 1 || n > count)) {
    return one_line(fmt::format(fmt::runtime(kRecordOutside), n));
  }
  const JournalRecord record = read_or_zero(index, month, n);
  if (!query.key_is_number && !record_has_key(record, query.key)) {
    return one_line(fmt::format("{}{}{}", kNoOperationWithKey, letter, number));
  }
  const std::string author = cp866_to_string(author_bytes(record.text_bytes()));
  const bool may_view = (query.key_is_number && user_list_has_all(requester)) ||
                        may_access_user(requester.name, requester.view_users, author);
  if (!may_view) return one_line(fmt::format(fmt::runtime(kNoRightFor), author));
  DirectiveAnswer answer;
  if (!query.o_form) {
    answer_finish_line(answer, fmt::format(fmt::runtime(kSingleHeader), context.lines_per_operation,
                                           letter, number, month_prepositional(month)));
  }
  format_journal_lines(context, answer, record, month, query.o_form);
  return answer_lines(std::move(answer));
}

// A walk's listing: the header line, the operations, the count line. With `encoded`, every line
// goes there as answer file bytes and `answer` is left as it was. A walk the meter ended gets
// no count line.
void walk_listing(const JournalQueryContext& context, const JournalQuery& query,
                  const UserRights& requester, DirectiveAnswer& answer, Bytes* encoded,
                  WorkMeter& meter, const ListingSink& sink = {}) {
  const auto add_line = [&](std::string_view line) {
    if (encoded != nullptr) {
      encode_answer_line(line, *encoded);
    } else {
      answer_finish_line(answer, line);
    }
  };
  if (query.o_form) {
    add_line(fmt::format(fmt::runtime(kOFormHeader), query.heading));
  } else {
    add_line(fmt::format(fmt::runtime(kWalkHeader), context.lines_per_operation) + query.heading);
  }
  const std::uint64_t found =
      JournalWalk(context, query, requester, answer, encoded, meter, sink).run();
  if (meter.ended()) return;
  if (found == 0) {
    add_line(kNothingFound);
  } else if (!query.o_form) {
    add_line(fmt::format(fmt::runtime(kFoundCount), found));
  }
}

}  // namespace

Result<std::vector<std::string>> journal_query(const JournalQueryContext& context,
                                               std::string_view text, const UserRights& requester,
                                               WorkMeter& meter) {
  auto query = parse_journal_query(context, text, requester);
  if (!query) return one_line(std::move(query.error()));
  if (!query->key.empty()) return single_operation(context, *query, requester);
  DirectiveAnswer answer;
  walk_listing(context, *query, requester, answer, nullptr, meter);
  if (meter.ended()) return fail(std::string());
  return answer_lines(std::move(answer));
}

Status journal_query_answer(const JournalQueryContext& context, std::string_view text,
                            const UserRights& requester, DirectiveAnswer& answer) {
  WorkMeter unmetered;  // a query dispatched alone lists the whole walk, however long
  return journal_query_answer(context, text, requester, answer, unmetered, {});
}

Status journal_query_answer(const JournalQueryContext& context, std::string_view text,
                            const UserRights& requester, DirectiveAnswer& answer, WorkMeter& meter,
                            const ListingSink& sink) {
  auto query = parse_journal_query(context, text, requester);
  if (!query) {
    answer_add_line(answer, std::move(query.error()));
    return {};
  }
  if (!query->key.empty()) {
    answer_extend(answer, single_operation(context, *query, requester));
    return {};
  }
  Bytes listing;
  walk_listing(context, *query, requester, answer, &listing, meter, sink);
  answer_append_encoded(answer, std::move(listing));
  return {};
}

}  // namespace qor
