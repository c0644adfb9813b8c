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

std::string hash_text(std::uint64_t hash) { return fmt::format("{:016x}", hash); }

std::optional<std::uint64_t> parse_number(std::string_view text, int base) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The next blank-separated word of a registry line; the rest stays in `line`.
std::string_view next_word(std::string_view& line) {
  const std::size_t blank = line.find(' ');
  const std::string_view word = line.substr(0, blank);
  line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  return word;
}

std::optional<std::int64_t> parse_int64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The stamp of a D record: volume, file, size, seconds, nanoseconds.
std::optional<platform::FileStamp> parse_stamp(std::string_view line) {
  const auto volume = parse_number(next_word(line), 10);
  const auto file = parse_number(next_word(line), 10);
  const auto size = parse_number(next_word(line), 10);
  const auto seconds = parse_int64(next_word(line));
  const auto nanoseconds = parse_number(next_word(line), 10);
  if (!volume || !file || !size || !seconds || !nanoseconds || *nanoseconds > 999'999'999 ||
      !line.empty()) {
    return std::nullopt;
  }
  return platform::FileStamp{
      .id = {.volume = *volume, .file = *file},
      .size = *size,
      .modified = {.seconds = *seconds, .nanoseconds = static_cast<std::int32_t>(*nanoseconds)}};
}

std::optional<SnapshotFlag> parse_flag(std::string_view text) {
  if (text == "1") return SnapshotFlag::kExisted;
  if (text == "0") return SnapshotFlag::kAbsent;
  if (text == "P") return SnapshotFlag::kPage;
  return std::nullopt;
}

void put_copy(TxnRegistration& registration, TxnRegistration::Copy copy) {
  auto& copies = registration.copies;
  std::erase_if(copies, [&](const TxnRegistration::Copy& c) { return c.index == copy.index; });
  const auto at = std::ranges::find_if(
      copies, [&](const TxnRegistration::Copy& c) { return c.index > copy.index; });
  copies.insert(at, std::move(copy));
}

void parse_registry_line(std::string_view line, Registry& registry) {
  const std::string_view kind = next_word(line);
  const std::string id(next_word(line));
  if (id.empty()) return;
  if (kind == "T") {
    registry[id] = TxnRegistration{
        .request = std::string(line), .copies = {}, .response = {}, .delivering = {}};
    return;
  }
  const auto found = registry.find(id);
  if (found == registry.end()) return;
  if (kind == "R" || kind == "C" || kind == "A") {
    const auto size = parse_number(next_word(line), 10);
    const auto hash = parse_number(next_word(line), 16);
    if (size && hash && line.empty()) {
      const RecordHash by = kind == "R"   ? RecordHash::kXxh3
                            : kind == "C" ? RecordHash::kFnv1a
                                          : RecordHash::kRetired;
      found->second.response = RegisteredAnswer{*size, *hash, by};
    }
    return;
  }
  if (kind == "D") {
    if (auto stamp = parse_stamp(line)) found->second.delivering = *stamp;
    return;
  }
  if (kind != "B" && kind != "F") return;
  const auto index = parse_number(next_word(line), 10);
  const auto flag = parse_flag(next_word(line));
  const auto size = parse_number(next_word(line), 10);
  const auto hash = parse_number(next_word(line), 16);
  if (!index || !flag || !size || !hash || line.empty()) return;
  put_copy(found->second, {*index, *flag, *size, *hash, std::string(line),
                           kind == "B" ? RecordHash::kXxh3 : RecordHash::kFnv1a});
}

char copy_letter(RecordHash kind) { return kind == RecordHash::kXxh3 ? 'B' : 'F'; }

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
  if (registry.empty()) {
    const fs::path path = registry_path(data_dir);
    if (!platform::entry_exists(path)) return {};
    return platform::remove_file(path);
  }
  std::string text;
  for (const auto& [id, registration] : registry) {
    text += fmt::format("T {} {}\n", id, registration.request);
    for (const auto& copy : registration.copies) {
      text += fmt::format("{} {} {} {} {} {} {}\n", copy_letter(copy.kind), id, copy.index,
                          flag_text(copy.flag), copy.size, hash_text(copy.hash), copy.path);
    }
    if (registration.response) {
      const RegisteredAnswer& answer = *registration.response;
      text += fmt::format("{} {} {} {}\n", answer_letter(answer.kind), id, answer.size,
                          hash_text(answer.hash));
    }
    if (registration.delivering) {
      const platform::FileStamp& stamp = *registration.delivering;
      text += fmt::format("D {} {} {} {} {} {}\n", id, stamp.id.volume, stamp.id.file, stamp.size,
                          stamp.modified.seconds, stamp.modified.nanoseconds);
    }
  }
  return platform::replace_file(registry_path(data_dir), std::string_view(text));
}

}  // namespace

namespace txn_internal {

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
    case SnapshotFlag::kAbsent:
      break;
  }
  return "0";
}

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
    if (end == std::string_view::npos) end = text.size();
    parse_registry_line(text.substr(start, end - start), registry);
    start = end + 1;
  }
  return registry;
}

std::string folder_id(const fs::path& txn_dir) { return platform::path_text(txn_dir.filename()); }

Status edit_registry(const fs::path& data_dir, const std::function<bool(Registry&)>& edit) {
  auto registry = read_registry(data_dir);
  if (!registry) return fail(registry.error());
  if (!edit(*registry)) return {};
  return write_registry(data_dir, *registry);
}

Status unregister_txn(const fs::path& data_dir, const fs::path& txn_dir) {
  return edit_registry(data_dir,
                       [id = folder_id(txn_dir)](Registry& r) { return r.erase(id) > 0; });
}

Status register_copy(const fs::path& data_dir, const fs::path& txn_dir,
                     TxnRegistration::Copy copy) {
  return edit_registry(data_dir, [&](Registry& r) {
    put_copy(r[folder_id(txn_dir)], std::move(copy));
    return true;
  });
}

void unregister_copy(const fs::path& data_dir, const fs::path& txn_dir, std::uint64_t index) {
  (void)edit_registry(data_dir, [&](Registry& r) {
    const auto found = r.find(folder_id(txn_dir));
    if (found == r.end()) return false;
    return std::erase_if(found->second.copies,
                         [&](const TxnRegistration::Copy& c) { return c.index == index; }) > 0;
  });
}

}  // namespace txn_internal

std::uint64_t fnv1a64(BytesView bytes) { return fnv1a64_update(kFnvOffsetBasis, bytes); }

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

Result<std::optional<TxnRegistration>> find_txn_registration(const fs::path& data_dir,
                                                             const fs::path& txn_dir) {
  auto registry = read_registry(data_dir);
  if (!registry) return fail(registry.error());
  const auto found = registry->find(folder_id(txn_dir));
  if (found == registry->end()) return std::optional<TxnRegistration>();
  return std::optional<TxnRegistration>(std::move(found->second));
}

}  // namespace qor
