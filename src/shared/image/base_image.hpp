// The base image _BASEIMG_.QOR: the computed state of the server saved at shut-down and taken
// over at the next start instead of a full balance rebuild, when it still fits the base.
//
// Header, then the body sections of image_sections.hpp, then the checksum, then the end:
//   offset  size  field
//   0       4     magic "QOR1"
//   4       4     format version u32 = 9
//   8       4+N   the banner of the server that wrote it (string)
//   12+N    12    working year, month, day (u32 each)
//   24+N    12    the --factmonths flags the state was computed with (12 bools, all 0 without)
//   36+N    4+..  the base file list (base_files.hpp): count, then per entry name (string),
//                 size u64, modification time i64
//   ...     ...   the body sections
//   L-8     8     u64 XXH3-64 (shared/hash.hpp) of bytes 0 .. L-9, L the file's length
// Version 8 added a checksum of our own; version 9 closes with XXH3-64 instead. An image of
// another version is stale, never read further.
//
// The image is all or nothing. The writer goes through _BASEIMG_.TMP (flushed and synced, then
// renamed over the image, the folder synced); any failure removes the temporary file and leaves
// the old image as it was. The loader reads the image in its order and changes nothing of the
// running server before every check of the file has passed: an image that no longer fits
// (another version, server, date, option or base file) is rejected with its reason, kept and
// never partly applied; a damaged one is an error, with the text of the first check it fails.
// The image is a cache and is never trusted: every field the running server indexes or adds up
// is checked for its range (image_checks.hpp), and after the last check its checksum, for the
// damage the structure does not show (a changed amount, name or mask), so that a changed byte
// costs a cold start and never a wrong balance or an abort. The checksum is taken as the bytes
// are read, so the file is read once.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/base/server_clock.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/error.hpp"
#include "shared/image/base_files.hpp"
#include "shared/image/image_sections.hpp"
#include "shared/stores/accounting_state.hpp"

namespace qor {

inline constexpr std::uint32_t kBaseImageVersion = 9;
inline constexpr std::string_view kBaseImageMagic = "QOR1";

// Reasons of a rejected image.
inline constexpr std::string_view kStaleVersion = "другая версия формата образа";
inline constexpr std::string_view kStaleBanner = "образ записан другой версией сервера";
inline constexpr std::string_view kStaleDate = "сменился рабочий год, текущий месяц или день";
inline constexpr std::string_view kStaleFactMonths = "изменились параметры --factmonths";
inline constexpr std::string_view kStaleFileSet = "изменился набор файлов базы";

// Errors of a damaged image beyond those of the reader and the sections.
inline constexpr std::string_view kImageAccountCount =
    "Образ базы: число записей счетов не совпадает с деревом.";
inline constexpr std::string_view kImageCasCount =
    "Образ базы: число узлов дерева видов не совпадает с CAS.RUL.";
inline constexpr std::string_view kImageBadCasLink =
    "Образ базы: неверная ссылка дерева видов на шахматку.";
inline constexpr std::string_view kImageExtrdSize =
    "Образ базы: размер индекса EXTRD.DAT не совпадает с файлом.";
inline constexpr std::string_view kImageExtrdEntry =
    "Образ базы: повреждена запись индекса EXTRD.DAT.";
inline constexpr std::string_view kImageExtrdNotReady =
    "Образ базы: индекс EXTRD.DAT не инициализирован.";
inline constexpr std::string_view kImageFilesMoved =
    "Образ базы: файлы базы менялись во время записи образа.";

// What the image was computed under: the running server's banner, working date and the
// --factmonths mask (absent when the option is not given).
struct BaseImageStamp {
  std::string_view banner;
  YearMonthDay working_date;
  std::optional<std::array<bool, 12>> factmonths;
};

struct LoadedBaseImage {
  AccountingState state;
  std::vector<ImageFormEntry> forms;
  ProfilerSnapshot profiler;
  std::uint64_t account_count = 0;
  std::uint64_t fact_count = 0;
  std::uint64_t cross_count = 0;
};

struct ImageAbsent {};
struct ImageRejected {
  std::string reason;
};
using BaseImageLoad = std::variant<ImageAbsent, ImageRejected, LoadedBaseImage>;

// Writes the image of the state; gives "{} байт" with the image's size. The state is writable
// because its EXTRD.DAT is compacted and indexed again first (its file is left closed). The
// image in place holds the base file list of the files as the write leaves them.
Result<std::string> write_base_image(const std::filesystem::path& data_dir,
                                     const BaseImageStamp& stamp, const AccountTree& accounts,
                                     const CasTree& cas_tree, AccountingState& state,
                                     std::span<const ImageFormEntry> forms,
                                     const ProfilerSnapshot* profiler);

// Checks the image against the stamp and the base files and decodes it. The two trees change only
// when the image is loaded: the account records and the remembered cells of the kinds.
Result<BaseImageLoad> load_base_image(const std::filesystem::path& data_dir,
                                      const BaseImageStamp& stamp, AccountTree& accounts,
                                      CasTree& cas_tree);

// The header and body from an open reader, the checks of load_base_image included; the trees are
// changed only on success. Exposed for the fuzz and mutation tests, which feed bytes in memory.
Result<BaseImageLoad> load_base_image_from(BaseImageReader& reader,
                                           const std::filesystem::path& data_dir,
                                           const BaseImageStamp& stamp, AccountTree& accounts,
                                           CasTree& cas_tree);

// The EXTRD.DAT runtime of the data directory from the stored index, its file left closed.
Result<ExtrdRuntime> restore_extrd_from_image(const std::filesystem::path& data_dir,
                                              std::uint64_t record_count,
                                              const std::vector<ImageExtrdEntry>& entries);
// The same with EXTRD.DAT and fastged looked up in a listing of the data directory just taken
// (read_base_folder), whose metadata of EXTRD.DAT serves when it has it.
Result<ExtrdRuntime> restore_extrd_from_image(const std::filesystem::path& data_dir,
                                              const std::vector<platform::DirEntryInfo>& listing,
                                              std::uint64_t record_count,
                                              const std::vector<ImageExtrdEntry>& entries);

// Removes the image; gives the note for the log: "; файл образа удалён", empty when there was
// none, or "; удалить файл образа не удалось: {}".
std::string delete_base_image(const std::filesystem::path& data_dir);

}  // namespace qor
