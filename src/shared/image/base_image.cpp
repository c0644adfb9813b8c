#include "shared/image/base_image.hpp"

#include <fmt/format.h>

#include <cstring>

#include "platform/random_file.hpp"
#include "shared/base/file_names.hpp"
#include "shared/encoding.hpp"
#include "shared/image/image_checks.hpp"
#include "shared/posting/cas_tree_compiler.hpp"
#include "shared/stores/compact.hpp"

namespace qor {
namespace {

std::uint32_t magic_word() {
  std::uint32_t word = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    word |= std::uint32_t{static_cast<std::uint8_t>(kBaseImageMagic[i])} << (8 * i);
  }
  return word;
}

std::array<bool, 12> mask_flags(const std::optional<std::array<bool, 12>>& mask) {
  return mask.value_or(std::array<bool, 12>{});
}

Status write_header(BaseImageWriter& w, const BaseImageStamp& stamp, const AccountingState& state,
                    const std::vector<BaseFileEntry>& files) {
  for (const Status& step : {w.write_u32(magic_word()), w.write_u32(kBaseImageVersion)}) {
    if (!step) return step;
  }
  if (auto s = w.write_string(stamp.banner); !s) return s;
  for (const std::int32_t part :
       {stamp.working_date.year, stamp.working_date.month, stamp.working_date.day}) {
    if (auto s = w.write_u32(static_cast<std::uint32_t>(part)); !s) return s;
  }
  for (std::size_t m = 0; m < 12; ++m) {
    const bool flag = state.fact_month_flags && (*state.fact_month_flags)[m] != 0;
    if (auto s = w.write_bool(flag); !s) return s;
  }
  if (auto s = w.write_count(files.size()); !s) return s;
  for (const BaseFileEntry& entry : files) {
    if (auto s = w.write_string(entry.name); !s) return s;
    if (auto s = w.write_u64(entry.size); !s) return s;
    if (auto s = w.write_i64(entry.modified_ns); !s) return s;
  }
  return {};
}

// Step 1 of the write: EXTRD.DAT compacted and indexed anew, its file left closed, so the image
// holds the index of the file as it lies on disk.
Status prepare_extrd(AccountingState& state) {
  if (!state.extrd) return fail(invalid_data_error(kImageExtrdNotReady));
  ExtrdRuntime& runtime = *state.extrd;
  close_extrd_file(runtime);
  compact_extrd_file(runtime);
  key_index_clear(runtime.key_index);
  return open_extrd_index(runtime);
}

Result<std::vector<BaseFileEntry>> read_file_entries(BaseImageReader& r) {
  auto count = r.read_count(20);
  if (!count) return fail(count.error());
  std::vector<BaseFileEntry> entries;
  entries.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto name = r.read_string();
    if (!name) return fail(name.error());
    auto size = r.read_u64();
    if (!size) return fail(size.error());
    auto time = r.read_i64();
    if (!time) return fail(time.error());
    entries.push_back(BaseFileEntry{std::move(*name), *size, *time});
  }
  return entries;
}

ImageRejected rejected(std::string_view reason) { return ImageRejected{std::string(reason)}; }

constexpr int kImageWriteAttempts = 2;

// One write of the image from the base file list taken just before it.
Result<std::string> write_image_once(const std::filesystem::path& data_dir,
                                     const BaseImageStamp& stamp, const AccountTree& accounts,
                                     const CasTree& cas_tree, AccountingState& state,
                                     std::span<const ImageFormEntry> forms,
                                     const ProfilerSnapshot* profiler,
                                     const std::vector<BaseFileEntry>& files) {
  const std::filesystem::path temp = data_dir / std::string(kBaseImageTempFile);
  const std::filesystem::path image = data_dir / std::string(kBaseImageFileName);
  // Made new: whatever holds the name goes first, a link itself and never its target, so that
  // the image is never written through a link into a file of the base.
  auto file = platform::RandomAccessFile::create_new(temp);
  if (!file) return fail(file.error());
  const auto abandon = [&](const Error& error) -> Result<std::string> {
    file->close();
    (void)platform::remove_file(temp);
    return fail(error);
  };
  BaseImageWriter writer(*file);
  if (auto s = write_header(writer, stamp, state, files); !s) return abandon(s.error());
  const BaseImageSource source{&accounts, &cas_tree, &state, forms, profiler};
  if (auto s = write_image_body(writer, source); !s) return abandon(s.error());
  if (auto s = writer.write_checksum(); !s) return abandon(s.error());
  file->close();
  // The data reaches the disk before the name does, and the name before the result is given.
  if (auto s = platform::sync_path(temp); !s) return abandon(s.error());
  if (auto s = platform::rename(temp, image); !s) return abandon(s.error());
  if (auto s = platform::sync_path(data_dir); !s) return fail(s.error());
  auto info = platform::file_info(image);
  if (!info) return fail(info.error());
  return fmt::format("{} байт", info->size);
}

}  // namespace

Result<std::string> write_base_image(const std::filesystem::path& data_dir,
                                     const BaseImageStamp& stamp, const AccountTree& accounts,
                                     const CasTree& cas_tree, AccountingState& state,
                                     std::span<const ImageFormEntry> forms,
                                     const ProfilerSnapshot* profiler) {
  // The list the image holds must be that of the files as the stop leaves them: it is taken
  // again once the image is in place, and when a base file changed meanwhile the image, stale at
  // birth, is written once more from EXTRD.DAT prepared anew; when the files still move it is
  // removed, and the next start is cold instead of meeting an image that no longer fits.
  for (int attempt = 0; attempt < kImageWriteAttempts; ++attempt) {
    if (auto prepared = prepare_extrd(state); !prepared) return fail(prepared.error());
    auto files = list_base_files(data_dir);
    if (!files) return fail(files.error());
    auto written =
        write_image_once(data_dir, stamp, accounts, cas_tree, state, forms, profiler, *files);
    if (!written) return written;
    auto after = list_base_files(data_dir);
    if (!after) return fail(after.error());
    if (*after == *files) return written;
  }
  (void)platform::remove_file(data_dir / std::string(kBaseImageFileName));
  return fail(invalid_data_error(kImageFilesMoved));
}

Result<BaseImageLoad> load_base_image(const std::filesystem::path& data_dir,
                                      const BaseImageStamp& stamp, AccountTree& accounts,
                                      CasTree& cas_tree) {
  const std::filesystem::path path = data_dir / std::string(kBaseImageFileName);
  // Opened first: the usual case needs no separate read of the metadata. Only a file that cannot
  // be opened is asked whether it is there at all.
  auto file = platform::RandomAccessFile::open_read(path);
  if (!file) {
    if (!platform::file_info(path)) return BaseImageLoad(ImageAbsent{});
    return fail(file.error());
  }
  auto size = file->size();
  if (!size) return fail(size.error());
  BaseImageReader reader(*file, *size);
  return load_base_image_from(reader, data_dir, stamp, accounts, cas_tree);
}

Result<BaseImageLoad> load_base_image_from(BaseImageReader& r,
                                           const std::filesystem::path& data_dir,
                                           const BaseImageStamp& stamp, AccountTree& accounts,
                                           CasTree& cas_tree) {
  auto magic = r.read_u32();
  if (!magic) return fail(magic.error());
  if (*magic != magic_word()) {
    return fail(
        invalid_data_error(fmt::format("Файл {} не является образом базы (ожидалась метка {}).",
                                       kBaseImageFileName, kBaseImageMagic)));
  }
  auto version = r.read_u32();
  if (!version) return fail(version.error());
  if (*version != kBaseImageVersion) return BaseImageLoad(rejected(kStaleVersion));
  // The fields in file order, each refused with its own reason or error; the checksum comes
  // last, so that a stale image is kept as stale whatever else it holds.
  auto banner = r.read_string();
  if (!banner) return fail(banner.error());
  if (*banner != stamp.banner) return BaseImageLoad(rejected(kStaleBanner));
  for (const std::int32_t part :
       {stamp.working_date.year, stamp.working_date.month, stamp.working_date.day}) {
    auto stored = r.read_u32();
    if (!stored) return fail(stored.error());
    if (*stored != static_cast<std::uint32_t>(part)) return BaseImageLoad(rejected(kStaleDate));
  }
  const std::array<bool, 12> mask = mask_flags(stamp.factmonths);
  bool mask_differs = false;
  for (std::size_t m = 0; m < 12; ++m) {
    auto flag = r.read_bool();
    if (!flag) return fail(flag.error());
    mask_differs = mask_differs || *flag != mask[m];
  }
  if (mask_differs) return BaseImageLoad(rejected(kStaleFactMonths));
  auto stored_files = read_file_entries(r);
  if (!stored_files) return fail(stored_files.error());
  // One listing of the folder serves the file list and the lookups of EXTRD.DAT and fastged.
  auto listing = read_base_folder(data_dir);
  if (!listing) return fail(listing.error());
  auto files = list_base_files(data_dir, *listing);
  if (!files) return fail(files.error());
  if (stored_files->size() != files->size()) return BaseImageLoad(rejected(kStaleFileSet));
  for (std::size_t i = 0; i < files->size(); ++i) {
    if (!base_file_entry_eq((*stored_files)[i], (*files)[i])) {
      return BaseImageLoad(ImageRejected{fmt::format("изменился файл {}", (*files)[i].name)});
    }
  }

  auto body = decode_base_image(r);
  if (!body) return fail(body.error());
  // What follows the body: exactly the checksum, compared once every check below has passed.
  if (auto left = r.expect_checksum_left(); !left) return fail(left.error());
  const std::vector<std::size_t> account_order = list_accounts(accounts);
  if (account_order.size() != body->account_records.size()) {
    return fail(invalid_data_error(kImageAccountCount));
  }
  if (auto adopted = adopt_account_records(accounts, account_order, body->account_records);
      !adopted) {
    return fail(adopted.error());
  }
  const std::vector<std::size_t> cas_order = cas_preorder(cas_tree);
  if (cas_order.size() != body->cas_links.size()) return fail(invalid_data_error(kImageCasCount));
  const std::uint64_t cells = body->cross.cell_count();
  for (const std::optional<std::uint64_t>& link : body->cas_links) {
    if (link && *link >= cells) return fail(invalid_data_error(kImageBadCasLink));
  }
  auto extrd =
      restore_extrd_from_image(data_dir, *listing, body->extrd_record_count, body->extrd_entries);
  if (!extrd) return fail(extrd.error());
  // The damage the structure does not show: a changed amount, name or mask.
  if (auto verified = r.verify_checksum(); !verified) return fail(verified.error());
  WorkMeter unmetered;  // the whole store is indexed once at loading
  build_fact_value_index(body->facts, unmetered);

  // Every check has passed: from here on nothing fails.
  LoadedBaseImage loaded;
  loaded.state = new_accounting_state();
  AccountingState& state = loaded.state;
  state.facts = std::move(body->facts);
  state.extrd = std::move(*extrd);
  state.extra = std::move(body->extra);
  state.posting.debit_text = std::move(body->debit_text);
  state.posting.credit_text = std::move(body->credit_text);
  state.posting.third_text = std::move(body->third_text);
  state.cross = std::move(body->cross);
  state.posting_text_map = std::move(body->posting_text_map);
  state.posting.month = body->posting_month;
  if (stamp.factmonths) {
    FactMonthFlags flags{};
    for (std::size_t m = 0; m < 12; ++m) flags[m] = (*stamp.factmonths)[m] ? 1 : 0;
    state.fact_month_flags = flags;
  }
  for (std::size_t i = 0; i < account_order.size(); ++i) {
    account_node_mut(accounts, account_order[i]).record = body->account_records[i];
  }
  for (std::size_t i = 0; i < cas_order.size(); ++i) {
    if (cas_tree.node(cas_order[i]).compiled) {
      cas_node_mut(cas_tree, cas_order[i]).compiled->pair_cell = body->cas_links[i];
    }
  }
  loaded.account_count = body->account_records.size();
  loaded.fact_count = state.facts.headers.size();
  loaded.cross_count = cells;
  loaded.forms = std::move(body->forms);
  loaded.profiler = std::move(body->profiler);
  return BaseImageLoad(std::move(loaded));
}

Result<ExtrdRuntime> restore_extrd_from_image(const std::filesystem::path& data_dir,
                                              std::uint64_t record_count,
                                              const std::vector<ImageExtrdEntry>& entries) {
  auto listing = read_base_folder(data_dir);
  if (!listing) return fail(listing.error());
  return restore_extrd_from_image(data_dir, *listing, record_count, entries);
}

Result<ExtrdRuntime> restore_extrd_from_image(const std::filesystem::path& data_dir,
                                              const std::vector<platform::DirEntryInfo>& listing,
                                              std::uint64_t record_count,
                                              const std::vector<ImageExtrdEntry>& entries) {
  const platform::DirEntryInfo* listed = find_listed(listing, kExtrdDataFile);
  const std::filesystem::path path =
      listed != nullptr ? data_dir / listed->entry.name : data_dir / kExtrdDataFile;
  // The listing read the metadata of the name it holds exactly (links followed); any other
  // spelling, or metadata it could not read, is asked for again so that its error is the answer.
  std::optional<platform::FileInfo> info;
  if (listed != nullptr) info = listed->info;
  if (!info) {
    auto read = platform::file_info(path);
    if (!read) return fail(read.error());
    info = *read;
  }
  if (record_count != info->size / kExtrdRecordBytes) {
    return fail(invalid_data_error(kImageExtrdSize));
  }
  ExtrdRuntime runtime;
  runtime.path = path;
  Bytes key;
  for (const ImageExtrdEntry& entry : entries) {
    key.clear();
    string_to_cp866(entry.key, key);
    if (entry.record == 0 || entry.record > record_count || key.empty() || key.size() > 255) {
      return fail(invalid_data_error(kImageExtrdEntry));
    }
    std::optional<Bytes> text;
    if (entry.text) text = to_cp866_bytes(*entry.text);
    key_index_insert_bytes(runtime.key_index, key, entry.record, std::move(text));
  }
  runtime.record_count = record_count;
  runtime.fastged = find_listed(listing, kFastgedMarkerFile) != nullptr;
  return runtime;
}

std::string delete_base_image(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / std::string(kBaseImageFileName);
  if (!platform::entry_exists(path)) return {};
  if (auto removed = platform::remove_file(path); !removed) {
    if (removed.error().kind == ErrorKind::kNotFound) return {};
    return fmt::format("; удалить файл образа не удалось: {}", removed.error().message);
  }
  return "; файл образа удалён";
}

}  // namespace qor
