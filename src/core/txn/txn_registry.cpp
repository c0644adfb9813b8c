/*
 * Keeps the transaction registry as a text file in the data directory, one record a line, led by a
 * one-letter kind. Reading turns the lines in file order into a Registry: a folder line makes an
 * entry, and later lines with the same id add copies, an answer or a delivery stamp to it. Every
 * change goes through edit_registry, which reads the whole file, lets a callback alter the result
 * in memory and writes the whole file back only when the callback reports a change. Parser and
 * writer must therefore agree on letters, word order and name encoding.
 */
#include "core/txn/txn_registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <system_error>
#include <utility>

#include "core/txn/txn_internal.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "shared/base/file_names.hpp"
#include "shared/hash.hpp"

namespace qor {

namespace fs = std::filesystem;

namespace {

using namespace txn_internal;

// Always sixteen lower-case hex digits, padded with zeros; parse_number with base 16 reads them
// back.
std::string hash_text(std::uint64_t hash) { return fmt::format("{:016x}", hash); }

// The whole text must be one number: "12x" stops at the x and is refused, as are a sign, a blank
// and a value beyond 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text, int base) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The next blank-separated word of a registry line; the rest stays in `line`.
std::string_view next_word(std::string_view& line) {
  // Without a blank the whole line is the word and nothing stays. Two blanks in a row give an
  // empty word, which the number parsers refuse.
  const std::size_t blank = line.find(' ');
  const std::string_view word = line.substr(0, blank);
  line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  return word;
}

// The signed counterpart of parse_number, for the seconds of a stamp, which may be negative.
std::optional<std::int64_t> parse_int64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A stamp of five words: volume, file, size, seconds, nanoseconds; the rest stays in `line`.
std::optional<platform::FileStamp> parse_stamp_words(std::string_view& line) {
  // One statement a word, because each call moves `line` on; the order has to be that of
  // stamp_words.
  const auto volume = parse_number(next_word(line), 10);
  const auto file = parse_number(next_word(line), 10);
  const auto size = parse_number(next_word(line), 10);
  const auto seconds = parse_int64(next_word(line));
  const auto nanoseconds = parse_number(next_word(line), 10);
  // The limit keeps the nanoseconds below one second and lets the cast to 32 bits lose nothing.
  if (!volume || !file || !size || !seconds || !nanoseconds || *nanoseconds > 999'999'999) {
    return std::nullopt;
  }
  return platform::FileStamp{
      .id = {.volume = *volume, .file = *file},
      .size = *size,
      .modified = {.seconds = *seconds, .nanoseconds = static_cast<std::int32_t>(*nanoseconds)}};
}

// Reads back what flag_text writes into K, B and F lines; any other word makes the caller drop the
// line.
std::optional<SnapshotFlag> parse_flag(std::string_view text) {
  if (text == "1") return SnapshotFlag::kExisted;
  if (text == "0") return SnapshotFlag::kAbsent;
  if (text == "P") return SnapshotFlag::kPage;
  return std::nullopt;  // "L" is a record of its own, never a flag of K
}

// Keeps the copies in ascending order with one for each index, the latest winning: putting 3 into
// 1, 3, 5 erases the old 3 and inserts the new one before 5.
void put_copy(TxnRegistration& registration, TxnRegistration::Copy copy) {
  auto& copies = registration.copies;
  std::erase_if(copies, [&](const TxnRegistration::Copy& c) { return c.index == copy.index; });
  const auto at = std::ranges::find_if(
      copies, [&](const TxnRegistration::Copy& c) { return c.index > copy.index; });
  copies.insert(at, std::move(copy));
}

// The name a record ends with; none when it is not one encode_registry_name makes, or when it
// cannot name an entry below a folder (an empty, "." or ".." component).
std::optional<std::string> parse_name(std::string_view text, bool below_folder) {
  auto name = decode_registry_name(text);
  if (!name || !below_folder) return name;
  // The bound is <= so that a trailing slash is seen: for "a/" the second round starts at 2, the
  // size, finds an empty part and refuses the name. For "a/b" the start moves to 4, past the size
  // of 3, and the loop ends.
  for (std::size_t start = 0; start <= name->size();) {
    std::size_t end = name->find('/', start);
    if (end == std::string::npos) end = name->size();
    const std::string_view part = std::string_view(*name).substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    start = end + 1;
  }
  return name;
}

// A line that does not parse is passed over without an error; only a bad N, G or H line also takes
// its folder out of the registry.
void parse_registry_line(std::string_view line, Registry& registry) {
  const std::string_view kind = next_word(line);
  // Handled before the id is read, since a settled request belongs to no folder. The name is
  // whatever follows the five words of the stamp.
  if (kind == "S") {
    auto stamp = parse_stamp_words(line);
    auto name = stamp ? parse_name(line, true) : std::nullopt;
    if (name) registry.settled.push_back({std::move(*name), *stamp});
    return;
  }
  const std::string id(next_word(line));
  if (id.empty()) return;
  // The request is the rest of the line as it stands, blanks included and not decoded. `exact`
  // false marks the older form, which decides below which copy lines may follow.
  if (kind == "T") {
    registry.folders[id] = TxnRegistration{.request = std::string(line),
                                           .exact = false,
                                           .content_size = 0,
                                           .content_hash = 0,
                                           .copies = {},
                                           .response = {},
                                           .delivering = {}};
    return;
  }
  // The three letters are read alike and not remembered; write_registry picks the letter anew from
  // what the entry holds.
  if (kind == "N" || kind == "G" || kind == "H") {
    const auto size = parse_number(next_word(line), 10);
    const auto hash = parse_number(next_word(line), 16);
    auto name = parse_name(line, true);
    // A folder whose record does not parse is not registered: recovery sets it aside.
    if (!size || !hash || !name) {
      // An entry from an earlier line with this id goes too, and the copy and answer lines that
      // follow then find no folder and are dropped.
      registry.folders.erase(id);
      return;
    }
    registry.folders[id] = TxnRegistration{.request = std::move(*name),
                                           .exact = true,
                                           .content_size = *size,
                                           .content_hash = *hash,
                                           .copies = {},
                                           .response = {},
                                           .delivering = {}};
    return;
  }
  // The remaining kinds add to an entry, so they count only after their folder's own line.
  const auto found = registry.folders.find(id);
  if (found == registry.folders.end()) return;
  if (kind == "R" || kind == "C" || kind == "A") {
    const auto size = parse_number(next_word(line), 10);
    const auto hash = parse_number(next_word(line), 16);
    // Nothing may follow the hash. A line that fails here leaves the answer as it was.
    if (size && hash && line.empty()) {
      // The letter tells which hash the number is of; answer_letter is the inverse.
      const RecordHash by = kind == "R"   ? RecordHash::kXxh3
                            : kind == "C" ? RecordHash::kFnv1a
                                          : RecordHash::kRetired;
      found->second.response = RegisteredAnswer{*size, *hash, by};
    }
    return;
  }
  if (kind == "D") {
    if (auto stamp = parse_stamp_words(line); stamp && line.empty()) {
      found->second.delivering = *stamp;
    }
    return;
  }
  if (kind == "L") {
    if (!found->second.exact) return;
    const auto index = parse_number(next_word(line), 10);
    const auto size = parse_number(next_word(line), 10);
    const auto hash = parse_number(next_word(line), 16);
    // The name is read only once the numbers are good. It is decoded but its components are not
    // checked, unlike a request name.
    auto path = index && size && hash ? parse_name(line, false) : std::nullopt;
    if (!path) return;
    put_copy(found->second,
             {*index, SnapshotFlag::kLength, *size, *hash, std::move(*path), RecordHash::kXxh3});
    return;
  }
  // A piece has an offset before its length, and the length is stored as the copy's size: "W id 2
  // 4096 512 ..." becomes index 2, offset 4096, size 512.
  if (kind == "W") {
    if (!found->second.exact) return;
    const auto index = parse_number(next_word(line), 10);
    const auto offset = parse_number(next_word(line), 10);
    const auto length = parse_number(next_word(line), 10);
    const auto hash = parse_number(next_word(line), 16);
    auto path = index && offset && length && hash ? parse_name(line, false) : std::nullopt;
    if (!path) return;
    put_copy(found->second, {*index, SnapshotFlag::kPiece, *length, *hash, std::move(*path),
                             RecordHash::kXxh3, true, *offset});
    return;
  }
  // Unknown letters end here as well: they are neither K nor B or F, so the test below drops them.
  const bool kept = kind == "K";
  // A copy of an earlier server's kind only follows an earlier server's folder, and the reverse.
  if (!(kept ? found->second.exact : !found->second.exact && (kind == "B" || kind == "F"))) return;
  const auto index = parse_number(next_word(line), 10);
  const auto flag = parse_flag(next_word(line));
  const auto size = parse_number(next_word(line), 10);
  const auto hash = parse_number(next_word(line), 16);
  if (!index || !flag || !size || !hash || line.empty()) return;
  // K paths are encoded, B and F paths stand as they are, just as write_registry puts them out.
  std::optional<std::string> path = kept ? parse_name(line, false) : std::string(line);
  if (!path || path->empty()) return;
  put_copy(found->second, {*index, *flag, *size, *hash, std::move(*path),
                           kind == "F" ? RecordHash::kFnv1a : RecordHash::kXxh3, kept});
}

// A kept copy is K whatever its hash kind, and a K line reads back as kXxh3, so a kept copy has to
// be hashed that way.
char copy_letter(const TxnRegistration::Copy& copy) {
  if (copy.flag == SnapshotFlag::kLength) return 'L';
  if (copy.kept) return 'K';
  return copy.kind == RecordHash::kXxh3 ? 'B' : 'F';
}

// The five words in the order parse_stamp_words takes them.
std::string stamp_words(const platform::FileStamp& stamp) {
  return fmt::format("{} {} {} {} {}", stamp.id.volume, stamp.id.file, stamp.size,
                     stamp.modified.seconds, stamp.modified.nanoseconds);
}

char answer_letter(RecordHash kind) {
  switch (kind) {
    case RecordHash::kXxh3:
      return 'R';
    case RecordHash::kFnv1a:
      return 'C';
    case RecordHash::kRetired:
      break;
  }
  return 'A';
}

fs::path registry_path(const fs::path& data_dir) { return data_dir / kTxnRegistryName; }

// The whole registry through its temporary sibling, synced before this returns.
Status write_registry(const fs::path& data_dir, const Registry& registry) {
  // An empty registry is no file at all, which read_registry in turn takes for an empty registry.
  // The check for the entry makes removing it twice harmless.
  if (registry.folders.empty() && registry.settled.empty()) {
    const fs::path path = registry_path(data_dir);
    if (!platform::entry_exists(path)) return {};
    return platform::remove_file(path);
  }
  std::string text;
  for (const auto& [id, registration] : registry.folders) {
    if (registration.exact) {
      // G and H are used only while no answer is registered. An entry with a piece is H even if it
      // also holds a length; once it has an answer it is N again.
      const auto holds = [&](SnapshotFlag flag) {
        return !registration.response &&
               std::ranges::any_of(registration.copies,
                                   [flag](const auto& c) { return c.flag == flag; });
      };
      const char letter = holds(SnapshotFlag::kPiece)    ? 'H'
                          : holds(SnapshotFlag::kLength) ? 'G'
                                                         : 'N';
      text += fmt::format("{} {} {} {} {}\n", letter, id, registration.content_size,
                          hash_text(registration.content_hash),
                          encode_registry_name(registration.request));
    } else {
      text += fmt::format("T {} {}\n", id, registration.request);
    }
    // Copies, answer and stamp come after the folder line, because the parser drops them when the
    // id is not yet known.
    for (const auto& copy : registration.copies) {
      if (copy.flag == SnapshotFlag::kPiece) {
        text += fmt::format("W {} {} {} {} {} {}\n", id, copy.index, copy.offset, copy.size,
                            hash_text(copy.hash), encode_registry_name(copy.path));
        continue;
      }
      if (copy.flag == SnapshotFlag::kLength) {
        text += fmt::format("L {} {} {} {} {}\n", id, copy.index, copy.size, hash_text(copy.hash),
                            encode_registry_name(copy.path));
        continue;
      }
      // Only kept copies have their path encoded; the parser decides by the same letter.
      text += fmt::format("{} {} {} {} {} {} {}\n", copy_letter(copy), id, copy.index,
                          flag_text(copy.flag), copy.size, hash_text(copy.hash),
                          copy.kept ? encode_registry_name(copy.path) : copy.path);
    }
    if (registration.response) {
      const RegisteredAnswer& answer = *registration.response;
      text += fmt::format("{} {} {} {}\n", answer_letter(answer.kind), id, answer.size,
                          hash_text(answer.hash));
    }
    if (registration.delivering) {
      text += fmt::format("D {} {}\n", id, stamp_words(*registration.delivering));
    }
  }
  for (const SettledRequest& settled : registry.settled) {
    text +=
        fmt::format("S {} {}\n", stamp_words(settled.stamp), encode_registry_name(settled.name));
  }
  return platform::replace_file(registry_path(data_dir), std::string_view(text));
}

}  // namespace

namespace txn_internal {

// Takes the hash so far, so data may be fed in pieces: hashing "ab" equals hashing "a" and passing
// the result in with "b". No bytes leave it unchanged.
std::uint64_t fnv1a64_update(std::uint64_t h, BytesView bytes) {
  for (const Byte b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string_view flag_text(SnapshotFlag flag) {
  switch (flag) {
    case SnapshotFlag::kExisted:
      return "1";
    case SnapshotFlag::kPage:
      return "P";
    case SnapshotFlag::kLength:
      return "L";
    case SnapshotFlag::kPiece:
      return "W";
    case SnapshotFlag::kAbsent:
      break;
  }
  return "0";
}

// A missing file is an empty registry, but any other error is passed up; taken for empty, an
// unreadable registry would be overwritten by the next edit.
Result<Registry> read_registry(const fs::path& data_dir) {
  Registry registry;
  auto bytes = platform::read_file(registry_path(data_dir));
  if (!bytes) {
    if (bytes.error().kind == ErrorKind::kNotFound) return registry;
    return fail(bytes.error());
  }
  const std::string_view text = as_chars(*bytes);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline is still read.
    if (end == std::string_view::npos) end = text.size();
    parse_registry_line(text.substr(start, end - start), registry);
    start = end + 1;
  }
  return registry;
}

// The last component of the path is the id, so txn_dir must not end in a separator: its file name
// would be empty.
std::string folder_id(const fs::path& txn_dir) { return platform::path_text(txn_dir.filename()); }

// False from `edit` means nothing changed: the file is not written and the result is success. A
// write puts out only what was parsed, so lines the parser passed over are gone afterwards.
Status edit_registry(const fs::path& data_dir, const std::function<bool(Registry&)>& edit) {
  auto registry = read_registry(data_dir);
  if (!registry) return fail(registry.error());
  if (!edit(*registry)) return {};
  return write_registry(data_dir, *registry);
}

fs::path kept_copies_dir(const fs::path& data_dir, std::string_view id) {
  return data_dir / kTxnCopiesDirName / platform::native_path(id);
}

// Drops the entry with its copies, answer and stamp from the registry only; files on disk are not
// touched. An unknown folder is a success without a write.
Status unregister_records(const fs::path& data_dir, const fs::path& txn_dir) {
  return edit_registry(data_dir,
                       [id = folder_id(txn_dir)](Registry& r) { return r.folders.erase(id) > 0; });
}

// The folder must be registered first: without an entry nothing is stored, and the status is still
// success. A copy with the same index is replaced.
Status register_copy(const fs::path& data_dir, const fs::path& txn_dir,
                     TxnRegistration::Copy copy) {
  return edit_registry(data_dir, [&](Registry& r) {
    const auto found = r.folders.find(folder_id(txn_dir));
    if (found == r.folders.end()) return false;
    put_copy(found->second, std::move(copy));
    return true;
  });
}

// The result is dropped on purpose by the cast, so the caller cannot tell whether the record went;
// it may still be there after a failure.
void unregister_copy(const fs::path& data_dir, const fs::path& txn_dir, std::uint64_t index) {
  (void)edit_registry(data_dir, [&](Registry& r) {
    const auto found = r.folders.find(folder_id(txn_dir));
    if (found == r.folders.end()) return false;
    return std::erase_if(found->second.copies,
                         [&](const TxnRegistration::Copy& c) { return c.index == index; }) > 0;
  });
}

}  // namespace txn_internal

std::uint64_t fnv1a64(BytesView bytes) { return fnv1a64_update(kFnvOffsetBasis, bytes); }

// The size is compared first, which spares hashing bytes that cannot match. A kRetired record
// matches nothing, whatever its size and hash.
bool record_matches(BytesView bytes, std::uint64_t size, std::uint64_t hash, RecordHash kind) {
  if (bytes.size() != size) return false;
  switch (kind) {
    case RecordHash::kXxh3:
      return xxh3_64(bytes) == hash;
    case RecordHash::kFnv1a:
      return fnv1a64(bytes) == hash;
    case RecordHash::kRetired:
      break;
  }
  return false;
}

// Three outcomes to tell apart: an error when the registry cannot be read, an empty optional for
// an unregistered folder, and the registration.
Result<std::optional<TxnRegistration>> find_txn_registration(const fs::path& data_dir,
                                                             const fs::path& txn_dir) {
  auto registry = read_registry(data_dir);
  if (!registry) return fail(registry.error());
  const auto found = registry->folders.find(folder_id(txn_dir));
  if (found == registry->folders.end()) return std::optional<TxnRegistration>();
  return std::optional<TxnRegistration>(std::move(found->second));
}

namespace {

// Blank, control bytes, bytes from 0x7F up and the percent sign are escaped, so an encoded name is
// one word on one line.
bool kept_as_is(unsigned char byte) { return byte > ' ' && byte < 0x7F && byte != '%'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case too: a name has one encoded form
}

}  // namespace

// "a b%" becomes "a%20b%25". An empty name gives empty text, which decode_registry_name refuses.
std::string encode_registry_name(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    // Through unsigned char, so that a byte above 0x7F is not negative and formats as two digits.
    const auto byte = static_cast<unsigned char>(c);
    if (kept_as_is(byte)) {
      text.push_back(c);
    } else {
      text += fmt::format("%{:02X}", byte);
    }
  }
  return text;
}

// Accepts only what encode_registry_name makes, so each name has one text: "%41" is refused
// because A stands for itself, "%0a" for its lower-case digit.
std::optional<std::string> decode_registry_name(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte != '%') {
      if (!kept_as_is(byte)) return std::nullopt;
      bytes.push_back(text[i]);
      continue;
    }
    // Both digits must be there: "%2" has size 2 and is refused, while "%20" has size 3 and
    // passes.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit(text[i + 1]);
    const int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const auto decoded = static_cast<unsigned char>(high * 16 + low);
    // A byte written as it is has no second, escaped form; NUL is in no name.
    if (kept_as_is(decoded) || decoded == 0) return std::nullopt;
    bytes.push_back(static_cast<char>(decoded));
    // Skips the two digits; the loop's own step passes the percent sign.
    i += 2;
  }
  return bytes;
}

// The same name and stamp are stored once, and a repeat writes nothing. The same name with another
// stamp is an entry of its own.
Status register_settled_request(const fs::path& data_dir, std::string_view name,
                                const platform::FileStamp& stamp) {
  return edit_registry(data_dir, [&](Registry& r) {
    const SettledRequest settled{std::string(name), stamp};
    if (std::ranges::find(r.settled, settled) != r.settled.end()) return false;
    r.settled.push_back(settled);
    return true;
  });
}

// Name and stamp must both match, so a changed file under a settled name does not count as
// settled.
bool is_settled_request(const std::vector<SettledRequest>& settled, std::string_view name,
                        const platform::FileStamp& stamp) {
  return std::ranges::any_of(
      settled, [&](const SettledRequest& s) { return s.name == name && s.stamp == stamp; });
}

}  // namespace qor
