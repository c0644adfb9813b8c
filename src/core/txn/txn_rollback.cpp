#include "core/txn/txn_rollback.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/txn/txn_folder.hpp"
#include "core/txn/txn_internal.hpp"
#include "platform/file_patch.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/random_file.hpp"
#include "shared/base/file_names.hpp"
#include "shared/hash.hpp"
#include "shared/text/rup_compare.hpp"

namespace qor {

namespace fs = std::filesystem;

namespace {

using namespace txn_internal;

constexpr std::size_t kPageHeaderSize = 8;
constexpr std::size_t kPageEntrySize = 8 + kExtrdRecordSize;

fs::path rollback_sibling(const fs::path& target) {
  fs::path sibling = target;
  sibling.replace_extension(".QOR-ROLLBACK");
  return sibling;
}

std::uint64_t read_le64(BytesView bytes, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    value |= static_cast<std::uint64_t>(bytes[offset + i]) << (8 * i);
  }
  return value;
}

// The file name of a listed path (slashes or backslashes).
std::string_view rollback_file_name(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_journal_file_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.size() - dot - 1 == 3 &&
         eq_ignore_case(name.substr(dot + 1), "F4Z");
}

bool is_extrd_path(std::string_view path) {
  return eq_ignore_case(slashed(std::string(path)), kExtrdDataFile);
}

Status restore_page_bytes(const fs::path& target, BytesView view);

// The bytes of an earlier server's page snapshot when they have its shape (a count, then entries
// of a record number and 256 bytes) and the count and every record lie within the target as it
// is; else why not.
Result<Bytes> checked_earlier_pages(const fs::path& snapshot, const fs::path& target) {
  auto bytes = platform::read_file(snapshot);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() < kPageHeaderSize || (bytes->size() - kPageHeaderSize) % kPageEntrySize != 0) {
    return fail(fmt::format("его размер {} байт не 8 + 264k", bytes->size()));
  }
  auto info = platform::link_info(target);
  if (!info || info->type != platform::EntryType::kFile) {
    return fail(std::string("файла нет"));
  }
  const std::uint64_t records = info->size / kExtrdRecordSize;
  if (read_le64(*bytes, 0) > records) {
    return fail(fmt::format("в нём {} записей, в файле {}", read_le64(*bytes, 0), records));
  }
  for (std::size_t at = kPageHeaderSize; at < bytes->size(); at += kPageEntrySize) {
    if (read_le64(*bytes, at) >= records) {
      return fail(fmt::format("запись {} вне файла из {} записей", read_le64(*bytes, at), records));
    }
  }
  return std::move(*bytes);
}

// Whether the file holds `size` bytes at `offset` whose XXH3-64 is `hash`.
bool file_holds_piece(const fs::path& path, std::uint64_t offset, std::uint64_t size,
                      std::uint64_t hash) {
  auto info = platform::link_info(path);
  if (!info || info->type != platform::EntryType::kFile || info->size < offset + size) {
    return false;
  }
  auto file = platform::RandomAccessFile::open_read(path);
  if (!file) return false;
  Bytes bytes(static_cast<std::size_t>(size), 0);
  auto got = file->read_at(offset, std::span<Byte>(bytes.data(), bytes.size()));
  return got && *got == size && xxh3_64(bytes) == hash;
}

}  // namespace

Result<RollbackPlan> plan_rollback(const fs::path& txn_dir, const fs::path& data_dir) {
  auto registration = find_txn_registration(data_dir, txn_dir);
  if (!registration) return fail(registration.error());
  RollbackPlan plan;
  if (!*registration) {
    plan.problem = std::string(kNotMadeHere);
    return plan;
  }
  const auto& copies = (*registration)->copies;
  for (auto it = copies.rbegin(); it != copies.rend() && !plan.problem; ++it) {
    plan.extrd_whole |= it->flag != SnapshotFlag::kPage && is_extrd_path(it->path);
    plan.journal_touched |= is_journal_file_name(rollback_file_name(it->path));
    // Only what this server registered is ever a target, and never through a link.
    if (auto unsafe = unsafe_target_reason(data_dir, it->path)) {
      plan.problem = std::move(*unsafe);
      break;
    }
    RollbackPlan::Step step;
    step.target = list_target(data_dir, it->path);
    step.flag = it->flag;
    const fs::path copy = registered_copy_path(data_dir, txn_dir, *it);
    if (it->flag == SnapshotFlag::kPage) {
      // An earlier server kept page snapshots in the box and vouched for them by nothing.
      if (!it->kept) {
        auto checked = checked_earlier_pages(copy, step.target);
        const std::string name = platform::path_text(copy.filename());
        if (!checked) {
          plan.set_aside = fmt::format(
              "папка сервера прежней версии, откат по копиям; снимок страниц {} файла {} не "
              "применён: {}",
              name, valid_utf8(it->path), checked.error().message);
          continue;
        }
        step.checked_pages = std::move(*checked);
        if (!plan.set_aside) {
          plan.set_aside = fmt::format(
              "папка сервера прежней версии, откат по копиям; снимок страниц {} файла {} применён",
              name, valid_utf8(it->path));
        }
      }
      step.page_snapshot = copy;
    } else if (it->flag == SnapshotFlag::kLength) {
      // Only appends came after the snapshot: the file still holds its old last piece where it
      // ended, and cutting it there gives back what it held.
      auto info = platform::link_info(step.target);
      std::optional<std::uint64_t> tail;
      if (info && info->type == platform::EntryType::kFile && info->size >= it->size) {
        if (auto hashed = tail_piece_hash(step.target, it->size)) tail = *hashed;
      }
      if (tail != it->hash) {
        plan.problem = fmt::format("файл {} изменён не только дописыванием или короче {} байт",
                                   valid_utf8(it->path), it->size);
        break;
      }
      step.size = it->size;
    } else if (it->flag == SnapshotFlag::kPiece) {
      // A piece whose copy was never put in place (a crash between registering and the rename)
      // was never written over: the file still holds it, and nothing is to be done.
      auto digest = digest_file(copy);
      if (digest && digest->size == it->size && digest->hash == it->hash) {
        step.copy = copy;
        step.size = it->size;
        step.hash = it->hash;
        step.offset = it->offset;
      } else if (!file_holds_piece(step.target, it->offset, it->size, it->hash)) {
        plan.problem = fmt::format("копия {} куска файла {} {}",
                                   platform::path_text(copy.filename()), valid_utf8(it->path),
                                   digest ? "не совпадает с записанной сервером" : "отсутствует");
        break;
      }
    } else if (it->flag == SnapshotFlag::kExisted) {
      // A file that still holds its saved bytes needs nothing, also when its copy was never
      // made (a crash between registering and copying).
      auto info = platform::link_info(step.target);
      bool holds = false;
      if (info && info->type == platform::EntryType::kFile && info->size == it->size) {
        auto current = digest_file(step.target, it->kind);
        holds = current && it->kind != RecordHash::kRetired && current->hash == it->hash;
      }
      if (!holds) {
        auto digest = digest_file(copy, it->kind);
        if (!digest) {
          plan.problem = fmt::format("копия {} файла {} отсутствует",
                                     platform::path_text(copy.filename()), valid_utf8(it->path));
        } else if (it->kind == RecordHash::kRetired || digest->size != it->size ||
                   digest->hash != it->hash) {
          plan.problem = fmt::format("копия {} файла {} не совпадает с записанной сервером",
                                     platform::path_text(copy.filename()), valid_utf8(it->path));
        } else {
          step.copy = copy;
          step.size = it->size;
          step.hash = it->hash;
          step.kind = it->kind;
        }
      }
    }
    plan.steps.push_back(std::move(step));
  }
  if (plan.problem) plan.steps.clear();
  return plan;
}

Status apply_rollback(const RollbackPlan& plan) {
  for (const RollbackPlan::Step& step : plan.steps) {
    if (step.flag == SnapshotFlag::kPage) {
      if (step.checked_pages) {
        if (auto restored = restore_page_bytes(step.target, *step.checked_pages); !restored) {
          return restored;
        }
        continue;
      }
      if (!platform::exists(step.page_snapshot)) continue;
      if (auto restored = restore_rollback_records(step.target, step.page_snapshot); !restored) {
        return restored;
      }
      continue;
    }
    if (step.flag == SnapshotFlag::kLength) {
      auto info = platform::file_info(step.target);
      if (!info) return fail(info.error());
      if (info->size <= step.size) continue;  // cut back already
      if (auto cut = platform::patch_file(step.target, {}, step.size); !cut) return cut;
      continue;
    }
    if (step.flag == SnapshotFlag::kPiece) {
      if (!step.copy) continue;  // never written over
      auto bytes = platform::read_file(*step.copy);
      if (!bytes) return fail(bytes.error());
      if (bytes->size() != step.size || xxh3_64(*bytes) != step.hash) {
        return fail(fmt::format("копия {} изменилась после проверки",
                                platform::path_text(step.copy->filename())),
                    ErrorKind::kInvalidData);
      }
      const platform::FilePatch piece{step.offset, *bytes};
      if (auto put = platform::patch_file(step.target, {&piece, 1}, std::nullopt); !put) return put;
      continue;
    }
    const fs::path sibling = rollback_sibling(step.target);
    if (platform::entry_exists(sibling)) {
      if (auto removed = platform::remove_file(sibling); !removed) return removed;
    }
    if (step.flag == SnapshotFlag::kExisted) {
      if (!step.copy) continue;  // holds its saved bytes already
      if (auto made = platform::create_directories(step.target.parent_path()); !made) return made;
      // Through the sibling and one replacing move: a crash leaves the old or the saved file.
      auto copied = copy_to_temp(*step.copy, sibling, std::nullopt, step.kind);
      if (!copied) return fail(copied.error());
      if (copied->size != step.size || copied->hash != step.hash) {
        (void)platform::remove_file(sibling);
        return fail(fmt::format("копия {} изменилась после проверки",
                                platform::path_text(step.copy->filename())),
                    ErrorKind::kInvalidData);
      }
      if (auto placed = rename_into_place(sibling, step.target); !placed) return placed;
    } else if (platform::entry_exists(step.target)) {
      if (auto removed = platform::remove_file(step.target); !removed) return removed;
    }
  }
  return {};
}

Status restore_rollback_records(const fs::path& target, const fs::path& page_snapshot) {
  auto bytes = platform::read_file(page_snapshot);
  if (!bytes) return fail(bytes.error());
  return restore_page_bytes(target, *bytes);
}

namespace {

Status restore_page_bytes(const fs::path& target, BytesView view) {
  if (view.size() < kPageHeaderSize || !platform::exists(target)) return {};
  const auto signed_count = static_cast<std::int64_t>(read_le64(view, 0));
  const std::uint64_t count = signed_count < 0 ? 0 : static_cast<std::uint64_t>(signed_count);
  const std::uint64_t kept_size =
      count > UINT64_MAX / kExtrdRecordSize ? UINT64_MAX : count * kExtrdRecordSize;
  const std::size_t entry_count = (view.size() - kPageHeaderSize) / kPageEntrySize;
  std::vector<platform::FilePatch> pieces;
  pieces.reserve(entry_count);
  // Last entry first, so that the oldest saved content of a record written twice wins.
  for (std::size_t k = entry_count; k-- > 0;) {
    const std::size_t at = kPageHeaderSize + k * kPageEntrySize;
    const std::uint64_t record = read_le64(view, at);
    // A record at or past the old count is cut away below; writing it would only grow the file.
    if (record >= count) continue;
    pieces.push_back({record * kExtrdRecordSize, view.substr(at + 8, kExtrdRecordSize)});
  }
  return platform::patch_file(target, pieces, kept_size);
}

}  // namespace

}  // namespace qor
