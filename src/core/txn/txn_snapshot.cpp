// The snapshots a batch takes before a data file's first change: a whole copy streamed into the
// data directory beside the registry, or, for a file that is only appended to, its length and the
// hash of its last piece (txn_registry.hpp, the L record), or, for a piece rewritten in place, that
// piece's bytes (the W record). No file is ever held whole in memory:
// a month file or a file a program grew may run to hundreds of megabytes.
#include "core/txn/txn_snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "core/txn/txn_folder.hpp"
#include "core/txn/txn_internal.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/random_file.hpp"
#include "shared/hash.hpp"

namespace qor {

namespace fs = std::filesystem;

namespace {

using namespace txn_internal;

constexpr std::size_t kPieceSize = 1 << 20;

// A hash of `kind` fed a piece at a time.
class PieceHash {
 public:
  explicit PieceHash(RecordHash kind) : kind_(kind) {}
  void update(BytesView piece) {
    if (kind_ == RecordHash::kFnv1a) {
      fnv_ = fnv1a64_update(fnv_, piece);
    } else {
      xxh3_.update(piece);
    }
  }
  // A retired hash matches no bytes: its digest is taken as XXH3, which its record never holds.
  std::uint64_t digest() const { return kind_ == RecordHash::kFnv1a ? fnv_ : xxh3_.digest(); }

 private:
  RecordHash kind_;
  Xxh3Stream xxh3_;
  std::uint64_t fnv_ = kFnvOffsetBasis;
};

// Reads [from, to) of the file a piece at a time into `take`; an error when the file ends first.
template <class Take>
Status read_pieces(const platform::RandomAccessFile& file, std::uint64_t from,
                   std::optional<std::uint64_t> to, Take take) {
  Bytes buffer(kPieceSize, 0);
  for (std::uint64_t at = from; !to || at < *to;) {
    const std::size_t want =
        to ? static_cast<std::size_t>(std::min<std::uint64_t>(kPieceSize, *to - at)) : kPieceSize;
    auto got = file.read_at(at, std::span<Byte>(buffer.data(), want));
    if (!got) return fail(got.error());
    if (*got == 0) {
      if (!to) return {};
      return fail(
          fmt::format("файл {} короче записанной длины {}", platform::path_text(file.path()), *to),
          ErrorKind::kInvalidData);
    }
    if (auto taken = take(BytesView(buffer.data(), *got)); !taken) return taken;
    at += *got;
  }
  return {};
}

// The registered copy of `key` in the folder, other than a page snapshot or a piece.
const TxnRegistration::Copy* registered_copy_of(const Registry& registry, const fs::path& txn_dir,
                                                std::string_view key) {
  const auto found = registry.folders.find(folder_id(txn_dir));
  if (found == registry.folders.end()) return nullptr;
  for (const auto& copy : found->second.copies) {
    if (copy.flag != SnapshotFlag::kPage && copy.flag != SnapshotFlag::kPiece && copy.path == key) {
      return &copy;
    }
  }
  return nullptr;
}

// A length snapshot turned whole before a change that is no append: the file's first bytes up to
// the registered length are what it held before the request (only appends came since), copied
// and put in place before the K record replaces the L one, so that a crash in between still
// undoes by the length.
Status make_length_whole(const fs::path& txn_dir, const fs::path& data_dir,
                         const TxnRegistration::Copy& length) {
  const fs::path source = list_target(data_dir, length.path);
  auto tail = tail_piece_hash(source, length.size);
  if (!tail) return fail(tail.error());
  if (*tail != length.hash) {
    return fail(fmt::format("файл {} изменён не только дописыванием", platform::path_text(source)),
                ErrorKind::kInvalidData);
  }
  const fs::path target = kept_copy_path(data_dir, txn_dir, length.index);
  if (auto dir = platform::create_directories(target.parent_path()); !dir) return dir;
  const fs::path temp = platform::temp_sibling(target);
  auto copied = copy_to_temp(source, temp, length.size);
  if (!copied) return fail(copied.error());
  if (auto placed = rename_into_place(temp, target); !placed) return placed;
  return register_copy(data_dir, txn_dir,
                       {length.index, SnapshotFlag::kExisted, copied->size, copied->hash,
                        length.path, RecordHash::kXxh3, true});
}

// The whole snapshot of an existing file at line `index`: the copy is made (streamed, hashed)
// under its temporary name, registered, then put in place: a crash before the registration
// leaves a stray temporary the folder's drop takes away; one after it, a registered line whose
// file still matches, which the undo passes over.
Status copy_whole(const fs::path& txn_dir, const fs::path& data_dir, const fs::path& source,
                  TxnRegistration::Copy& copy) {
  const fs::path target = kept_copy_path(data_dir, txn_dir, copy.index);
  if (auto dir = platform::create_directories(target.parent_path()); !dir) return dir;
  if (is_state_file(platform::path_text(source.filename()))) {
    // Moved rather than copied: its writer makes it anew. A failed move falls back to a copy.
    auto digest = digest_file(source);
    if (!digest) return fail(digest.error());
    copy.size = digest->size;
    copy.hash = digest->hash;
    if (auto registered = register_copy(data_dir, txn_dir, copy); !registered) return registered;
    if (platform::rename(source, target)) return {};
  }
  const fs::path temp = platform::temp_sibling(target);
  auto copied = copy_to_temp(source, temp);
  if (!copied) return fail(copied.error());
  copy.size = copied->size;
  copy.hash = copied->hash;
  if (auto registered = register_copy(data_dir, txn_dir, copy); !registered) return registered;
  return rename_into_place(temp, target);
}

// Lists a new snapshot of `key` (registered by `take`), undone in the registry when it fails.
template <class Take>
Status list_snapshot(const fs::path& txn_dir, const fs::path& data_dir, std::string text,
                     const Registry& registry, const std::string& key, Take take) {
  const std::uint64_t index = next_line_number(list_lines(text).size(), registry, txn_dir);
  auto flag = take(index);
  Status made = flag ? Status{} : Status(fail(flag.error()));
  if (made) {
    made = append_list_line(txn_dir, std::move(text), fmt::format("{} {}", flag_text(*flag), key));
  }
  if (!made) unregister_copy(data_dir, txn_dir, index);
  return made;
}

// The bytes [from, to) of `source` (to its end without `to`; an error when it is shorter) into
// the new file `temp`, synced, with their size and hash of `kind`; `temp` is removed when this
// fails.
Result<StreamDigest> copy_range_to_temp(const fs::path& source, const fs::path& temp,
                                        std::uint64_t from, std::optional<std::uint64_t> to,
                                        RecordHash kind) {
  auto file = platform::RandomAccessFile::open_read(source);
  if (!file) return fail(file.error());
  auto copy = platform::RandomAccessFile::create_new(temp);
  if (!copy) return fail(copy.error());
  PieceHash hash(kind);
  StreamDigest digest;
  Status copied = read_pieces(*file, from, to, [&](BytesView piece) {
    hash.update(piece);
    digest.size += piece.size();
    return copy->append(piece);
  });
  if (copied) copied = copy->sync();
  copy->close();
  if (!copied) {
    (void)platform::remove_file(temp);
    return fail(copied.error());
  }
  digest.hash = hash.digest();
  return digest;
}

}  // namespace

namespace txn_internal {

Result<StreamDigest> copy_to_temp(const fs::path& source, const fs::path& temp,
                                  std::optional<std::uint64_t> limit, RecordHash kind) {
  return copy_range_to_temp(source, temp, 0, limit, kind);
}

Status rename_into_place(const fs::path& temp, const fs::path& target) {
  if (auto moved = platform::rename(temp, target); !moved) {
    (void)platform::remove_file(temp);
    return moved;
  }
  // The copy must be found after a power loss before the change it undoes can be.
  return platform::sync_path(target.parent_path());
}

Result<StreamDigest> digest_file(const fs::path& path, RecordHash kind) {
  auto file = platform::RandomAccessFile::open_read(path);
  if (!file) return fail(file.error());
  PieceHash hash(kind);
  StreamDigest digest;
  Status read = read_pieces(*file, 0, std::nullopt, [&](BytesView piece) -> Status {
    hash.update(piece);
    digest.size += piece.size();
    return {};
  });
  if (!read) return fail(read.error());
  digest.hash = hash.digest();
  return digest;
}

Result<std::uint64_t> tail_piece_hash(const fs::path& path, std::uint64_t length) {
  auto file = platform::RandomAccessFile::open_read(path);
  if (!file) return fail(file.error());
  Xxh3Stream hash;
  const std::uint64_t from = length - std::min(length, kTailPieceSize);
  Status read = read_pieces(*file, from, length, [&](BytesView piece) -> Status {
    hash.update(piece);
    return {};
  });
  if (!read) return fail(read.error());
  return hash.digest();
}

}  // namespace txn_internal

Status snapshot_files(const fs::path& txn_dir, const fs::path& data_dir,
                      std::string_view relative) {
  auto text = read_list_text(txn_dir);
  if (!text) return fail(text.error());
  auto registry = read_registry(data_dir);
  if (!registry) return fail(registry.error());
  const std::string key = slashed(std::string(relative));
  // Listed when the registry says so: the list in the box is for people, and a line a client
  // added to it must not keep the file from being saved.
  if (const auto* listed = registered_copy_of(*registry, txn_dir, key)) {
    if (listed->flag != SnapshotFlag::kLength) return {};
    return make_length_whole(txn_dir, data_dir, *listed);
  }
  const fs::path source = list_target(data_dir, key);
  return list_snapshot(txn_dir, data_dir, std::move(*text), *registry, key,
                       [&](std::uint64_t index) -> Result<SnapshotFlag> {
                         TxnRegistration::Copy copy{index, SnapshotFlag::kAbsent, 0, 0, key};
                         if (!platform::exists(source)) {
                           // Registered before the writer makes it.
                           if (auto r = register_copy(data_dir, txn_dir, copy); !r) {
                             return fail(r.error());
                           }
                           return SnapshotFlag::kAbsent;
                         }
                         copy.flag = SnapshotFlag::kExisted;
                         if (auto made = copy_whole(txn_dir, data_dir, source, copy); !made) {
                           return fail(made.error());
                         }
                         return SnapshotFlag::kExisted;
                       });
}

Status snapshot_file_length(const fs::path& txn_dir, const fs::path& data_dir,
                            std::string_view relative) {
  const std::string key = slashed(std::string(relative));
  const fs::path source = list_target(data_dir, key);
  auto info = platform::link_info(source);
  // Only a regular file keeps its bytes when it grows; anything else is saved whole (or as absent).
  if (!info || info->type != platform::EntryType::kFile ||
      is_state_file(platform::path_text(source.filename()))) {
    return snapshot_files(txn_dir, data_dir, relative);
  }
  auto text = read_list_text(txn_dir);
  if (!text) return fail(text.error());
  auto registry = read_registry(data_dir);
  if (!registry) return fail(registry.error());
  if (registered_copy_of(*registry, txn_dir, key) != nullptr) return {};
  return list_snapshot(
      txn_dir, data_dir, std::move(*text), *registry, key,
      [&](std::uint64_t index) -> Result<SnapshotFlag> {
        auto tail = tail_piece_hash(source, info->size);
        if (!tail) return fail(tail.error());
        // Registered before the writer appends: the undo cuts back to it.
        if (auto r = register_copy(data_dir, txn_dir,
                                   {index, SnapshotFlag::kLength, info->size, *tail, key});
            !r) {
          return fail(r.error());
        }
        return SnapshotFlag::kLength;
      });
}

Result<PieceSaved> snapshot_file_piece(const fs::path& txn_dir, const fs::path& data_dir,
                                       std::string_view relative, std::uint64_t offset,
                                       std::uint64_t length) {
  const std::string key = slashed(std::string(relative));
  auto text = read_list_text(txn_dir);
  if (!text) return fail(text.error());
  auto registry = read_registry(data_dir);
  if (!registry) return fail(registry.error());
  if (const auto* listed = registered_copy_of(*registry, txn_dir, key)) {
    if (listed->flag == SnapshotFlag::kLength) {
      if (auto whole = make_length_whole(txn_dir, data_dir, *listed); !whole) {
        return fail(whole.error());
      }
    }
    return PieceSaved::kWhole;
  }
  const fs::path source = list_target(data_dir, key);
  Status listed = list_snapshot(
      txn_dir, data_dir, std::move(*text), *registry, key,
      [&](std::uint64_t index) -> Result<SnapshotFlag> {
        const fs::path target = kept_copy_path(data_dir, txn_dir, index);
        if (auto dir = platform::create_directories(target.parent_path()); !dir) {
          return fail(dir.error());
        }
        const fs::path temp = platform::temp_sibling(target);
        auto copied = copy_range_to_temp(source, temp, offset, offset + length, RecordHash::kXxh3);
        if (!copied) return fail(copied.error());
        // Registered before it is in place, as a whole copy is: a crash in between leaves a
        // registered piece that the file still holds, which the undo passes over.
        if (auto r = register_copy(data_dir, txn_dir,
                                   {index, SnapshotFlag::kPiece, copied->size, copied->hash, key,
                                    RecordHash::kXxh3, true, offset});
            !r) {
          (void)platform::remove_file(temp);
          return fail(r.error());
        }
        if (auto placed = rename_into_place(temp, target); !placed) return fail(placed.error());
        return SnapshotFlag::kPiece;
      });
  if (!listed) return fail(listed.error());
  return PieceSaved::kPiece;
}

}  // namespace qor
