/*
 * Keeps keyed values in a file of fixed-size records and finds them through an in-memory index
 * from key to 1-based record number. Opening may compact the file, then scans it once to fill the
 * index. A write starts with a read of the same key, because that read leaves the key's 0-based
 * record in last_index, which the write takes as its target. While a write hook is armed, a write
 * first passes through save_for_rollback, and either dropping the hook or rolling back ends that
 * state. Making a runtime takes a process-wide lock; the later calls on it take none.
 */
#include "shared/stores/extrd_runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "shared/base/indexes/index_key.hpp"
#include "shared/encoding.hpp"
#include "shared/expr_value.hpp"
#include "shared/stores/compact.hpp"
#include "shared/text/fst_format.hpp"

namespace qor {
namespace {

using Record = std::array<Byte, kExtrdRecordBytes>;

constexpr Byte kBlank = 0x20;

// Text values travel with a number in this band; the exact marker is kNoNumber.
bool is_no_number_marker(double number) { return number > 3.14e27 && number < 3.15e27; }

// Runtimes are made one at a time, so two never index the file while the other compacts it.
std::mutex& creation_lock() {
  // A local static is constructed on first use, and the language makes that construction
  // thread-safe.
  static std::mutex lock;
  return lock;
}

// The key as stored: Cp866, every blank turned into "_", in `buf`; nothing when it is too long to
// index.
std::optional<BytesView> stored_key(std::string_view key, IndexKeyBuffer& buf) {
  const std::optional<BytesView> encoded = encode_index_key(key, buf);
  // The blanks are replaced in the buffer that the returned view refers to, so the view is valid
  // only as long as the caller's buffer. "a b" and "a_b" become the same stored key and share one
  // record.
  if (encoded) std::replace(buf.begin(), buf.begin() + encoded->size(), kBlank, Byte{'_'});
  return encoded;
}

void append_u64(Bytes& out, std::uint64_t value) {
  // Shifting, not copying memory, fixes the byte order whatever the host: 258 gives 02 01 and six
  // zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<Byte>(value >> (8 * i)));
}

// Takes the 0-based index, while the key index holds 1-based numbers, so callers subtract one
// first. Index 2 starts at byte 512.
std::uint64_t offset_of(std::uint64_t index) { return index * kExtrdRecordBytes; }

Status ensure_file_open(ExtrdRuntime& runtime) {
  if (runtime.file) return {};
  auto opened = platform::RandomAccessFile::open_read_write(runtime.path);
  if (!opened) return fail(std::move(opened.error()));
  runtime.file = std::move(*opened);
  return {};
}

// The whole record at the 0-based index; a short file is an error.
Result<Record> read_extrd_record(ExtrdRuntime& runtime, std::uint64_t index) {
  if (auto opened = ensure_file_open(runtime); !opened) return fail(std::move(opened.error()));
  Record record{};
  auto got = runtime.file->read_at(offset_of(index), record);
  if (!got) return fail(std::move(got.error()));
  // Fewer bytes than a record means the index or the count reaches past the end of the file; the
  // zeros left in the array must not pass for data.
  if (*got < record.size()) {
    return fail(
        fmt::format("файл {} короче записи {}", platform::path_text(runtime.path), index + 1),
        ErrorKind::kIo);
  }
  return record;
}

BytesView record_text(BytesView record) {
  // The length byte is capped by what the view holds after it, so a short view cannot be overrun.
  return record.substr(1, std::min<std::size_t>(record[0], record.size() - 1));
}

// The value text that fastged mode keeps: what follows the key and its blank in the record.
Bytes value_bytes_after_key(BytesView text, std::size_t key_length) {
  // The extra one skips the blank: in "K N= 5" the key length is 1 and the value starts at 2. A
  // text that ends with the key or its blank gives an empty value.
  return key_length + 1 < text.size() ? Bytes(text.substr(key_length + 1)) : Bytes();
}

std::string number_text(double number) {
  std::string n = format_real_default(number);
  std::replace(n.begin(), n.end(), 'E', 'e');
  return number < 0 ? n : " " + n;
}

// The number alone decides the form: with the marker the text is stored, otherwise the text
// argument is ignored. The line is cut at 255 bytes without an error, so a 10-byte key and its
// three-byte " S=" leave 242 bytes for the text.
Record make_record(BytesView key, std::string_view text, double number) {
  Bytes line(key);
  if (is_no_number_marker(number)) {
    line += as_bytes(" S=");
    string_to_cp866(text, line);
  } else {
    line += as_bytes(" N=");
    line += as_bytes(number_text(number));
  }
  Record record{};
  const std::size_t length = std::min<std::size_t>(line.size(), kExtrdRecordBytes - 1);
  record[0] = static_cast<Byte>(length);
  std::copy_n(line.begin(), length, record.begin() + 1);
  return record;
}

// Keeps the record's old bytes and the key's old entry before the request first changes them.
Status save_for_rollback(ExtrdRuntime& runtime, BytesView key, std::uint64_t target) {
  // The caller must have checked that a hook is armed, since the state is dereferenced at once.
  ExtrdHookState& state = *runtime.hook_state;
  const std::optional<KeyIndexHit> before = key_index_lookup_bytes(runtime.key_index, key);
  std::optional<Record> old;
  // Old bytes are needed only for a record that existed when the hook was armed and is not saved
  // yet. With a saved count of 10, index 10 is a new record that the rollback removes by cutting
  // the file.
  if (target < state.saved_count && !state.saved_records.contains(target)) {
    auto read = read_extrd_record(runtime, target);
    if (!read) return fail(std::move(read.error()));
    old = *read;
  }
  // The snapshot is made on the first write even if that write only adds a record, because its
  // header carries the count to cut back to. page_file is set last, after the header and the
  // folder are synced, so a failed step leaves it absent.
  if (!state.page_file) {
    auto page_path = state.hook();
    if (!page_path) return fail(std::move(page_path.error()));
    if (page_path->has_parent_path()) {
      if (auto made = platform::create_directories(page_path->parent_path()); !made) return made;
    }
    auto page = platform::RandomAccessFile::create_new(*page_path);
    if (!page) return fail(std::move(page.error()));
    Bytes header;
    append_u64(header, state.saved_count);
    if (auto written = page->append(header); !written) return written;
    if (auto synced = page->sync(); !synced) return synced;
    // The new snapshot's name is durable only once its folder is.
    if (page_path->has_parent_path()) {
      if (auto synced = platform::sync_path(page_path->parent_path()); !synced) return synced;
    }
    state.page_file = std::move(*page);
  }
  if (old) {
    Bytes entry;
    append_u64(entry, target);
    entry.append(old->begin(), old->end());
    if (auto written = state.page_file->append(entry); !written) return written;
    // On disk before the record itself changes: a power cut must never leave EXTRD.DAT changed
    // and its undo lost.
    if (auto synced = state.page_file->sync(); !synced) return synced;
    // Marked only after the sync, so a record whose save failed is not taken for a saved one.
    state.saved_records.insert(target);
  }
  // Later changes of the same key are not logged: the entry to return to is the one from before
  // the first change.
  if (!state.logged_keys.contains(Bytes(key))) {
    state.logged_keys.emplace(key);
    state.undo_log.push_back(ExtrdUndoEntry{Bytes(key), before});
  }
  return {};
}

}  // namespace

Result<ExtrdRuntime> open_extrd_runtime(const std::filesystem::path& data_dir, bool compact) {
  std::lock_guard<std::mutex> guard(creation_lock());
  ExtrdRuntime runtime;
  runtime.path = platform::find_entry(data_dir, kExtrdDataFile).value_or(data_dir / kExtrdDataFile);
  runtime.fastged = platform::find_entry(data_dir, kFastgedMarkerFile).has_value();
  // Compaction has to come before indexing, because it removes records and the index stores record
  // numbers.
  if (compact) compact_extrd_file(runtime);
  if (auto indexed = open_extrd_index(runtime); !indexed) return fail(std::move(indexed.error()));
  return runtime;
}

Status open_extrd_index(ExtrdRuntime& runtime) {
  // Index and count are emptied before any file access, so a failure further on leaves an empty
  // runtime, not a half-old one.
  key_index_clear(runtime.key_index);
  runtime.record_count = 0;
  if (!platform::exists(runtime.path)) {
    if (auto made = platform::write_file(runtime.path, BytesView()); !made) return made;
  }
  auto content = open_extrd_file(runtime.path);
  if (!content) return fail(std::move(content.error()));
  const BytesView bytes(*content);
  // Integer division drops a partial tail: 600 bytes give 2 records and 88 ignored bytes.
  runtime.record_count = bytes.size() / kExtrdRecordBytes;
  for (std::uint64_t n = 1; n <= runtime.record_count; ++n) {
    const BytesView text = record_text(bytes.substr(offset_of(n - 1), kExtrdRecordBytes));
    const std::size_t blank = text.find(kBlank);
    // A skipped record still uses up its number, which keeps n in step with the file position.
    if (blank == BytesView::npos || blank == 0) continue;
    std::optional<Bytes> value;
    if (runtime.fastged) value = value_bytes_after_key(text, blank);
    key_index_insert_bytes(runtime.key_index, text.substr(0, blank), n, std::move(value));
  }
  return {};
}

Result<Bytes> open_extrd_file(const std::filesystem::path& path) {
  return platform::read_file(path);
}

void close_extrd_file(ExtrdRuntime& runtime) { runtime.file.reset(); }

ExtrdValue extrd_number_field(std::string_view value) {
  // A value too short for a tag reads as an empty text, which differs from a missing key by its
  // number: kNoNumber here, 0 there.
  if (value.size() < 2) return ExtrdValue{"", kNoNumber};
  if (value.starts_with("N=")) return ExtrdValue{"", parse_number(value.substr(2)).value_or(0.0)};
  // The tag is two bytes; a text that would start inside a character is no text.
  const bool starts_character =
      value.size() == 2 || (static_cast<unsigned char>(value[2]) & 0xC0) != 0x80;
  return ExtrdValue{starts_character ? std::string(value.substr(2)) : std::string(), kNoNumber};
}

ExtrdValue extrd_get(ExtrdRuntime& runtime, std::string_view key) {
  const ExtrdValue not_found{"", 0.0};
  // Cleared before any early return, so that extrd_put never takes the record of an earlier key as
  // its target.
  runtime.last_index = -1;
  IndexKeyBuffer buf;
  const std::optional<BytesView> stored = stored_key(key, buf);
  if (!stored) return not_found;
  const std::optional<KeyIndexHit> hit = key_index_lookup_bytes(runtime.key_index, *stored);
  if (!hit) return not_found;
  if (runtime.fastged) {
    // An entry without a kept text counts as missing in this mode, and last_index stays -1.
    if (!hit->text) return not_found;
    runtime.last_index = static_cast<std::int64_t>(hit->value - 1);
    return extrd_number_field(cp866_to_string(*hit->text));
  }
  // Set before the file is read: even if the read fails or the record holds another key, the slot
  // still belongs to this key and extrd_put writes into it.
  runtime.last_index = static_cast<std::int64_t>(hit->value - 1);
  auto record = read_extrd_record(runtime, hit->value - 1);
  if (!record) return not_found;
  const BytesView text = record_text(BytesView(record->data(), record->size()));
  const std::size_t blank = text.find(kBlank);
  // The record must begin with the very key asked for, in case the file no longer matches the
  // index.
  if (blank == BytesView::npos || text.substr(0, blank) != *stored) return not_found;
  return extrd_number_field(cp866_to_string(text.substr(blank + 1)));
}

Status extrd_put(ExtrdRuntime& runtime, std::string_view key, std::string_view text,
                 double number) {
  (void)extrd_get(runtime, key);
  IndexKeyBuffer buf;
  const std::optional<BytesView> stored = stored_key(key, buf);
  if (!stored) return fail("длина ключа не может превышать 255 байт", ErrorKind::kInvalidData);
  const Record record = make_record(*stored, text, number);
  const BytesView written_text = record_text(BytesView(record.data(), record.size()));
  std::optional<Bytes> index_text;
  // Taken from the finished record, not from the argument, so that a value cut to fit reads the
  // same from the index as from the file.
  if (runtime.fastged) index_text = value_bytes_after_key(written_text, stored->size());
  // A found key is overwritten in place. Otherwise the record goes to the end: with 7 records the
  // target is 7, byte 1792, and the index gets number 8.
  const std::uint64_t target = runtime.last_index >= 0
                                   ? static_cast<std::uint64_t>(runtime.last_index)
                                   : runtime.record_count;
  if (runtime.hook_state) {
    if (auto saved = save_for_rollback(runtime, *stored, target); !saved) return saved;
  }
  if (auto opened = ensure_file_open(runtime); !opened) return opened;
  if (auto written =
          runtime.file->write_at(offset_of(target), BytesView(record.data(), record.size()));
      !written) {
    return written;
  }
  // Index and count change only after the write has succeeded, so an earlier error return leaves
  // both as they were.
  key_index_insert_bytes(runtime.key_index, *stored, target + 1, std::move(index_text));
  if (runtime.last_index == -1) ++runtime.record_count;
  ++runtime.records_written;
  return {};
}

void set_extrd_write_hook(ExtrdRuntime& runtime, ExtrdWriteHook hook) {
  runtime.hook_state.reset();
  runtime.hook_state.emplace();
  runtime.hook_state->hook = std::move(hook);
  // This count is the border between records whose old bytes must be saved and records that the
  // request itself adds.
  runtime.hook_state->saved_count = runtime.record_count;
}

void drop_extrd_write_hook(ExtrdRuntime& runtime) { runtime.hook_state.reset(); }

void rollback_extrd(ExtrdRuntime& runtime) {
  if (!runtime.hook_state) return;
  // The state is moved out first, so the runtime is already disarmed while the entries are
  // restored; the page file closes when this local goes out of scope.
  ExtrdHookState state = std::move(*runtime.hook_state);
  runtime.hook_state.reset();
  for (auto entry = state.undo_log.rbegin(); entry != state.undo_log.rend(); ++entry) {
    if (entry->before) {
      key_index_insert_bytes(runtime.key_index, entry->key, entry->before->value,
                             entry->before->text);
    } else {
      // Number 0 stands for a key without a record, so a key first added by the request reads as
      // missing again.
      key_index_insert_bytes(runtime.key_index, entry->key, 0, std::nullopt);
    }
  }
  runtime.record_count = state.saved_count;
  // Closing makes the next access open the file anew, after its bytes have been put back.
  runtime.file.reset();
  runtime.last_index = -1;
}

}  // namespace qor
