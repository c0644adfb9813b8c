#include "core/txn/txn_registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <map>
#include <system_error>
#include <utility>

#include "core/txn/txn_internal.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "shared/base/file_names.hpp"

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
    registry[id] = TxnRegistration{.request = std::string(line), .copies = {}, .response = {}};
    return;
  }
  const auto found = registry.find(id);
  if (found == registry.end()) return;
  if (kind == "A" || kind == "C") {
    const auto size = parse_number(next_word(line), 10);
    const auto hash = parse_number(next_word(line), 16);
    if (size && hash && line.empty()) {
      found->second.response = RegisteredAnswer{*size, *hash, kind == "C"};
    }
    return;
  }
  if (kind != "F") return;
  const auto index = parse_number(next_word(line), 10);
  const auto flag = parse_flag(next_word(line));
  const auto size = parse_number(next_word(line), 10);
  const auto hash = parse_number(next_word(line), 16);
  if (!index || !flag || !size || !hash || line.empty()) return;
  put_copy(found->second, {*index, *flag, *size, *hash, std::string(line)});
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
      text += fmt::format("F {} {} {} {} {} {}\n", id, copy.index, flag_text(copy.flag), copy.size,
                          hash_text(copy.hash), copy.path);
    }
    if (registration.response) {
      const RegisteredAnswer& answer = *registration.response;
      text += fmt::format("{} {} {} {}\n", answer.fnv_bytes ? 'C' : 'A', id, answer.size,
                          hash_text(answer.hash));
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

bool matches(BytesView bytes, std::uint64_t size, std::uint64_t hash) {
  return bytes.size() == size && fnv1a64(bytes) == hash;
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

std::uint64_t answer_hash(BytesView bytes) {
  constexpr std::uint64_t kP1 = 0x9e3779b185ebca87ULL;
  constexpr std::uint64_t kP2 = 0xc2b2ae3d27d4eb4fULL;
  constexpr std::uint64_t kP3 = 0x165667b19e3779f9ULL;
  constexpr std::size_t kLanes = 4;
  const auto word_at = [&](std::size_t pos) {
    std::uint64_t word = 0;
    for (std::size_t k = 0; k < 8; ++k) word |= std::uint64_t{bytes[pos + k]} << (8 * k);
    return word;
  };
  // A product carries a bit only upwards: the word is multiplied, its high bits turned down to
  // the low ones, and multiplied again, so that each of its bits reaches most of the lane.
  const auto round = [](std::uint64_t lane, std::uint64_t word) {
    return std::rotl(lane + word * kP2, 31) * kP1;
  };
  std::uint64_t lanes[kLanes];
  for (std::size_t k = 0; k < kLanes; ++k) lanes[k] = kFnvOffsetBasis + k * kP1;
  std::size_t pos = 0;
  for (; pos + 8 * kLanes <= bytes.size(); pos += 8 * kLanes) {
    for (std::size_t k = 0; k < kLanes; ++k) lanes[k] = round(lanes[k], word_at(pos + 8 * k));
  }
  // Each lane enters the fold at a step of its own.
  std::uint64_t h = kFnvOffsetBasis;
  for (const std::uint64_t lane : lanes) h = round(h, lane);
  h = fnv1a64_update(h, bytes.substr(pos));
  h = round(h, bytes.size());
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

bool RegisteredAnswer::matches(BytesView bytes) const {
  return bytes.size() == size && (fnv_bytes ? fnv1a64(bytes) : answer_hash(bytes)) == hash;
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
