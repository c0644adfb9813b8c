// The file statements of a run (RENAMEFILE, DELETEFILE, LOADDIR, LOADTXT, LOADBIN), the path rule
// shared with print redirection and PRINTSTR, the before-write backup and the storing of named
// values into EXTRD.DAT. A program a client sends is confined to the base directory: absolute
// names, drive letters and ".." that climbs out, the server's own files, forms and the box
// (client_files) and every link on the way are refused with the statement's own error.
// Never writes a file without asking the before-write hook first. A file or folder may be huge,
// so the load statements charge the run's meter for what they read, list and store as they go,
// and check the additions bound after every record: a bounded run stops one record past it. A
// file is read a piece at a time and cut into lines and records as it comes, so that a load
// holds one piece and the line it is cutting, never the file.
//
// Keys written by the load statements (i from 1):
//   ld.i    entry name           lda.i  attributes    lds.i  size    ldt.i  DOS date-time
//   ld.N    number of entries    (none matched: ld.1 " ", lda.1/lds.1/ldt.1 0, ld.N 1)
//   lt.i    line i               lt.overflow  0 or 1   lt.N  number of lines
//   lb.i    length byte + piece of up to 192 bytes, as Cp866 text       lb.N  number of pieces
#include <fmt/format.h>

#include "platform/beneath.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/random_file.hpp"
#include "platform/time.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/run/run_context.hpp"
#include "shared/lang/run/run_internal.hpp"
#include "shared/stores/extrd_runtime.hpp"

namespace qor {
namespace {

constexpr std::size_t kBinaryPiece = 192;
constexpr std::size_t kTextLineLimit = 249;

// The work of one EXTRD.DAT record (its key looked up and indexed, its 256 bytes written, what the
// rollback keeps of it), of one entry of a listing (a name read, or the metadata of one), and of
// the bytes of a file read whole or decoded, in the units of the meter.
constexpr std::uint64_t kRecordWork = 256;
constexpr std::uint64_t kEntryWork = 64;
constexpr std::uint64_t kReadBytesPerUnit = 64;
constexpr std::uint64_t kDecodedBytesPerUnit = 16;
// What a load reads at a time: whole pieces of LOADBIN, some 64 KiB.
constexpr std::size_t kReadPiece = kBinaryPiece * 341;

bool is_separator(char c) { return c == '/' || c == '\\'; }

RunError fail_with(const CoefficientHost& host, std::string text) {
  return positioned_error(host, text);
}

// The last-write time packed as a DOS date-time number, in local time.
double dos_date_time(platform::UtcTime time) {
  const platform::DateTime t = platform::to_local_time(time);
  return static_cast<double>(t.year - 1980) * 33554432.0 + t.month * 2097152.0 + t.day * 65536.0 +
         t.hour * 2048.0 + t.minute * 32.0 + t.second / 2;
}

std::u32string upper_chars(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = utf8_next(text, pos);
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    out.push_back(c);
  }
  return out;
}

std::size_t decimal_digits(std::size_t n) {
  std::size_t digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}

// What a step gives up with once the run has to end: the run drops the text for its own end.
StepResult run_ended(const CoefficientHost& host) { return std::unexpected(fail_with(host, "")); }

// One record of a load statement, its text decoded just before; fails once the run has to end,
// this record having passed the additions bound or the meter having ended the run.
StepResult store(CoefficientHost& host, const std::string& key, std::string_view text,
                 double number) {
  if (!host.meter.charge(kRecordWork + text.size() / kDecodedBytesPerUnit)) return run_ended(host);
  if (auto r = extrd_set_value(host, key, text, number); !r) return r;
  if (additions_passed(host)) return run_ended(host);
  return {};
}

}  // namespace

std::optional<std::filesystem::path> run_path(const CoefficientHost& host, std::string_view name) {
  const RunEnvironment& env = host.environment;
  if (host.reach().files_confined) return std::nullopt;  // a client's go through ClientFiles
  if (!env.policy.base_dir) return platform::native_path(name);
  return platform::find_path(*env.policy.base_dir, name);
}

namespace {

// The names of a client's program below base_dir, and the rules its files are reached by; the
// before-write hook's failure is kept apart so that the statement can give the hook's text.
class ClientFiles {
 public:
  ClientFiles(const ClientFiles&) = delete;
  ClientFiles& operator=(const ClientFiles&) = delete;
  ClientFiles(CoefficientHost& host, bool hooked) : host_(host) {
    const RunEnvironment& env = host.environment;
    rules_.allowed = [&env](std::span<const std::string> parts) {
      return client_may_touch(env.policy.client_files, parts);
    };
    // A folder the client filled may be read whole (a listing, a name in other letter case).
    rules_.go_on = [&host] { return host.meter.charge(kEntryWork); };
    if (hooked) {
      rules_.before_change = [this](const std::filesystem::path& path) -> Status {
        auto backed = backup_before_write(host_, path);
        if (backed) return {};
        hook_failure_ = std::move(backed.error());
        return fail(hook_failure_->message);
      };
    }
  }

  const std::filesystem::path* root() const {
    return host_.environment.policy.base_dir ? &*host_.environment.policy.base_dir : nullptr;
  }
  const platform::BeneathRules& rules() const { return rules_; }
  RunError error(std::string_view cannot) const {
    return hook_failure_ ? *hook_failure_ : fail_with(host_, std::string(cannot));
  }

 private:
  CoefficientHost& host_;
  platform::BeneathRules rules_;
  std::optional<RunError> hook_failure_;
};

bool confined(const CoefficientHost& host) { return host.reach().files_confined; }

}  // namespace

std::expected<platform::RandomAccessFile, RunError> run_open_file(CoefficientHost& host,
                                                                  std::string_view name,
                                                                  std::string_view cannot) {
  if (confined(host)) {
    const ClientFiles files(host, false);
    const auto parts = client_name_parts(name);
    if (parts && files.root() != nullptr) {
      if (auto file = platform::beneath_open_read(*files.root(), *parts, files.rules())) {
        return std::move(*file);
      }
    }
    return std::unexpected(files.error(cannot));
  }
  const auto path = run_path(host, name);
  if (!path) return std::unexpected(fail_with(host, std::string(cannot)));
  auto file = platform::RandomAccessFile::open_read(*path);
  if (!file) return std::unexpected(fail_with(host, std::string(cannot)));
  return std::move(*file);
}

std::expected<RedirectFile, RunError> open_run_file(CoefficientHost& host, std::string_view name,
                                                    bool append, std::string_view cannot) {
  RedirectFile target;
  if (confined(host)) {
    const ClientFiles files(host, true);
    auto parts = client_name_parts(name);
    const auto mode = append ? platform::BeneathWrite::kAppend : platform::BeneathWrite::kReplace;
    if (!parts || files.root() == nullptr ||
        !platform::beneath_write(*files.root(), *parts, BytesView(), mode, files.rules())) {
      return std::unexpected(files.error(cannot));
    }
    target.confined_parts = std::move(*parts);
    return target;
  }
  const auto path = run_path(host, name);
  if (!path) return std::unexpected(fail_with(host, std::string(cannot)));
  if (auto backed = backup_before_write(host, *path); !backed) {
    return std::unexpected(std::move(backed.error()));
  }
  const Status opened =
      append ? platform::append_file(*path, BytesView()) : platform::write_file(*path, BytesView());
  if (!opened) return std::unexpected(fail_with(host, std::string(cannot)));
  target.path = *path;
  return target;
}

namespace {

// Whether the file may grow by `bytes` under the file bound of a bounded run: however many runs
// wrote to it before, it grows no larger.
bool may_grow(CoefficientHost& host, const RedirectFile& target, const ClientFiles& files,
              std::size_t bytes) {
  if (!host.bounds.limits || bytes == 0) return !host.bound_error;
  Result<platform::FileInfo> info = std::unexpected(Error{});
  std::string name;
  if (target.confined_parts.empty()) {
    info = platform::link_info(target.path);
    name = platform::path_text(target.path);
  } else {
    info = platform::beneath_info(*files.root(), target.confined_parts, files.rules());
    for (const std::string& part : target.confined_parts) {
      name += name.empty() ? part : "\\" + part;
    }
  }
  const std::uint64_t size = info ? info->size : 0;
  return file_size_allowed(host, name, size + bytes, true);
}

}  // namespace

Status append_run_file(CoefficientHost& host, const RedirectFile& target, BytesView bytes) {
  const ClientFiles files(host, false);
  if (!target.confined_parts.empty() && files.root() == nullptr) return fail("нет папки данных");
  if (!may_grow(host, target, files, bytes.size())) return fail("файл больше пpедела");
  if (target.confined_parts.empty()) return platform::append_file(target.path, bytes);
  return platform::beneath_write(*files.root(), target.confined_parts, bytes,
                                 platform::BeneathWrite::kAppend, files.rules());
}

std::optional<std::uint64_t> run_file_size(const CoefficientHost& host, std::string_view name) {
  Result<platform::FileInfo> info = std::unexpected(Error{});
  if (confined(host)) {
    const auto parts = client_name_parts(name);
    if (!parts || !host.environment.policy.base_dir) return std::nullopt;
    platform::BeneathRules rules;
    rules.allowed = [&host](std::span<const std::string> names) {
      return client_may_touch(host.environment.policy.client_files, names);
    };
    info = platform::beneath_info(*host.environment.policy.base_dir, *parts, rules);
  } else if (const auto path = run_path(host, name)) {
    // The entry itself: a link is never followed.
    info = platform::link_info(*path);
  }
  if (!info || info->type != platform::EntryType::kFile) return std::nullopt;
  return info->size;
}

StepResult backup_before_write(CoefficientHost& host, const std::filesystem::path& path) {
  if (!host.environment.hooks.before_write_hook) return {};
  if (auto saved = host.environment.hooks.before_write_hook(path); !saved) {
    return std::unexpected(fail_with(host, saved.error().message));
  }
  return {};
}

StepResult extrd_set_value(CoefficientHost& host, std::string_view key, std::string_view text,
                           double number) {
  ExtrdRuntime* extrd = host.environment.stores.extrd;
  if (extrd == nullptr || !extrd->hook_state) {
    const std::filesystem::path path =
        host.environment.policy.base_dir
            ? platform::find_path(*host.environment.policy.base_dir, kExtrdDataFile)
            : platform::native_path(kExtrdDataFile);
    if (auto backed = backup_before_write(host, path); !backed) return backed;
  }
  if (extrd == nullptr) return {};
  // The run gives up when the record would take the disk's reserve.
  if (!take_extrd_room(host)) return std::unexpected(fail_with(host, ""));
  if (auto put = extrd_put(*extrd, key, text, number); !put) {
    return std::unexpected(fail_with(host, put.error().message));
  }
  return {};
}

bool name_matches_pattern(std::string_view name_text, std::string_view pattern_text) {
  if (pattern_text == "*.*") return true;
  const std::u32string name = upper_chars(name_text);
  const std::u32string pattern = upper_chars(pattern_text);
  std::size_t i = 0;
  std::size_t j = 0;
  std::optional<std::size_t> star;
  std::size_t mark = 0;
  while (i < name.size()) {
    if (j < pattern.size() && pattern[j] == '*') {
      star = j++;
      mark = i;
    } else if (j < pattern.size() && (pattern[j] == '?' || pattern[j] == name[i])) {
      ++i;
      ++j;
    } else if (star) {
      i = ++mark;
      j = *star + 1;
    } else {
      return false;
    }
  }
  while (j < pattern.size() && pattern[j] == '*') ++j;
  return j == pattern.size();
}

StepResult exec_rename_file(CoefficientHost& host, const instr::RenameFile& s) {
  auto from = eval_to_string(host, s.from);
  if (!from) return std::unexpected(std::move(from.error()));
  auto to = eval_to_string(host, s.to);
  if (!to) return std::unexpected(std::move(to.error()));
  const std::string cannot = fmt::format("Не могу пеpеименовать файл {} в {}", *from, *to);
  if (confined(host)) {
    const ClientFiles files(host, true);
    const auto old_parts = client_name_parts(*from);
    const auto new_parts = client_name_parts(*to);
    if (!old_parts || !new_parts || files.root() == nullptr ||
        !platform::beneath_rename(*files.root(), *old_parts, *new_parts, files.rules())) {
      return std::unexpected(files.error(cannot));
    }
    return {};
  }
  const auto old_path = run_path(host, *from);
  const auto new_path = run_path(host, *to);
  if (!old_path || !new_path) return std::unexpected(fail_with(host, cannot));
  if (auto backed = backup_before_write(host, *old_path); !backed) return backed;
  if (auto backed = backup_before_write(host, *new_path); !backed) return backed;
  if (!platform::rename(*old_path, *new_path)) return std::unexpected(fail_with(host, cannot));
  return {};
}

StepResult exec_delete_file(CoefficientHost& host, const instr::DeleteFile& s) {
  auto name = eval_to_string(host, s.text);
  if (!name) return std::unexpected(std::move(name.error()));
  const std::string cannot = fmt::format("Не могу удалить файл {}", *name);
  if (confined(host)) {
    const ClientFiles files(host, true);
    const auto parts = client_name_parts(*name);
    if (!parts || files.root() == nullptr ||
        !platform::beneath_remove(*files.root(), *parts, files.rules())) {
      return std::unexpected(files.error(cannot));
    }
    return {};
  }
  const auto path = run_path(host, *name);
  if (!path) return std::unexpected(fail_with(host, cannot));
  if (auto backed = backup_before_write(host, *path); !backed) return backed;
  if (!platform::remove_file(*path)) return std::unexpected(fail_with(host, cannot));
  return {};
}

namespace {

struct ListedEntry {
  std::string name;
  std::optional<platform::FileInfo> info;
};

// The entries of the folder part of a LOADDIR name that match its pattern, in name order; none
// when the folder cannot be read (or a client's program may not reach it), or when the meter
// ended the run while the folder was listed.
std::vector<ListedEntry> matching_entries(CoefficientHost& host, std::string_view name,
                                          std::string_view pattern) {
  std::vector<ListedEntry> matches;
  if (confined(host)) {
    const std::string_view folder_text = name.substr(0, name.size() - pattern.size());
    std::vector<std::string> folder;
    if (!folder_text.empty()) {
      auto parts = client_name_parts(folder_text);
      if (!parts) return matches;
      folder = std::move(*parts);
    }
    const ClientFiles files(host, false);
    if (files.root() == nullptr) return matches;
    if (auto entries = platform::beneath_list(*files.root(), folder, files.rules())) {
      for (platform::BeneathEntry& entry : *entries) {
        if (name_matches_pattern(entry.name, pattern)) {
          matches.push_back({std::move(entry.name), entry.info});
        }
      }
    }
    return matches;
  }
  const platform::ListingGoesOn go_on = [&host] { return host.meter.charge(kEntryWork); };
  if (const auto path = run_path(host, name)) {
    std::filesystem::path folder = path->parent_path();
    if (folder.empty()) folder = ".";
    if (auto entries = platform::list_directory(folder, go_on)) {
      for (const platform::DirEntry& entry : *entries) {
        if (!name_matches_pattern(entry.name, pattern)) continue;
        if (!go_on()) return {};
        auto info = platform::file_info(folder / entry.name);
        matches.push_back({entry.name, info ? std::optional(*info) : std::nullopt});
      }
    }
  }
  return matches;
}

}  // namespace

StepResult exec_load_dir(CoefficientHost& host, const instr::LoadDir& s) {
  auto name = eval_to_string(host, s.text);
  if (!name) return std::unexpected(std::move(name.error()));
  std::size_t last = name->size();
  while (last > 0 && !is_separator((*name)[last - 1])) --last;
  const std::string pattern = name->substr(last);
  const std::vector<ListedEntry> matches = matching_entries(host, *name, pattern);
  if (host.meter.ended()) return run_ended(host);
  for (std::size_t i = 1; i <= matches.size(); ++i) {
    double attributes = 0;
    double size = 0;
    double time = 0;
    if (const auto& info = matches[i - 1].info) {
      attributes = static_cast<double>(info->attributes);
      size = static_cast<double>(info->size);
      time = dos_date_time(info->modified);
    }
    if (auto r = store(host, fmt::format("ld.{}", i), matches[i - 1].name, kNoNumber); !r) {
      return r;
    }
    if (auto r = store(host, fmt::format("lda.{}", i), "", attributes); !r) return r;
    if (auto r = store(host, fmt::format("lds.{}", i), "", size); !r) return r;
    if (auto r = store(host, fmt::format("ldt.{}", i), "", time); !r) return r;
  }
  if (!matches.empty()) return store(host, "ld.N", "", static_cast<double>(matches.size()));
  if (auto r = store(host, "ld.1", " ", kNoNumber); !r) return r;
  for (const char* key : {"lda.1", "lds.1", "ldt.1"}) {
    if (auto r = store(host, key, "", 0); !r) return r;
  }
  return store(host, "ld.N", "", 1);
}

namespace {

// The file a load statement names, read from its start a piece at a time, so that a load holds
// one piece of it and what it is cutting, whatever the file's size. Each piece is charged to the
// meter as it is read, and a bounded run reads no file past the file bound: one larger when it is
// opened is refused unread, and one that grows past it while it is read stops the load there.
class LoadedFile {
 public:
  static std::expected<LoadedFile, RunError> open(CoefficientHost& host, std::string_view text) {
    auto name = eval_to_string(host, text);
    if (!name) return std::unexpected(std::move(name.error()));
    if (const std::optional<std::uint64_t> size = run_file_size(host, *name)) {
      if (!file_size_allowed(host, *name, *size, false))
        return std::unexpected(fail_with(host, ""));
    }
    auto file = run_open_file(host, *name, fmt::format("Не могу откpыть файл {}", *name));
    if (!file) return std::unexpected(std::move(file.error()));
    // A run whose work or time is used up reads nothing more, however little the first piece.
    if (!host.meter.look_up_now()) return std::unexpected(fail_with(host, ""));
    return LoadedFile(host, std::move(*name), std::move(*file));
  }

  // The next bytes of the file; empty at its end, or once stop() was called.
  std::expected<BytesView, RunError> next() {
    if (ended_) return BytesView();
    auto read = file_.read_at(offset_, piece_);
    if (!read)
      return std::unexpected(fail_with(host_, fmt::format("Не могу откpыть файл {}", name_)));
    ended_ = *read < piece_.size();
    offset_ += *read;
    if (!file_size_allowed(host_, name_, offset_, false) ||
        !host_.meter.charge(*read / kReadBytesPerUnit)) {
      return std::unexpected(fail_with(host_, ""));
    }
    return BytesView(piece_.data(), *read);
  }

  // No more is read: the text ends inside the piece read last.
  void stop() { ended_ = true; }

 private:
  LoadedFile(CoefficientHost& host, std::string name, platform::RandomAccessFile file)
      : host_(host), name_(std::move(name)), file_(std::move(file)), piece_(kReadPiece, 0) {}

  CoefficientHost& host_;
  std::string name_;
  platform::RandomAccessFile file_;
  Bytes piece_;
  std::uint64_t offset_ = 0;
  bool ended_ = false;
};

}  // namespace

StepResult exec_load_txt(CoefficientHost& host, const instr::LoadTxt& s) {
  auto file = LoadedFile::open(host, s.text);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto r = store(host, "lt.overflow", "", 0); !r) return r;
  // Each line is decoded and stored as soon as its end is read: the file may hold millions of
  // lines, or one line of gigabytes, which is a long text of the run as it grows.
  Bytes line;
  bool overflow = false;
  std::size_t count = 0;
  const auto grow = [&](BytesView bytes) -> StepResult {
    const std::size_t before = line.size();
    line.append(bytes);
    if (line.size() <= kLongTextBytes) return {};
    charge_long_text(&host, before > kLongTextBytes ? bytes.size() : line.size());
    if (host.stopped || host.meter.ended()) return run_ended(host);
    return {};
  };
  const auto finish = [&]() -> StepResult {
    ++count;
    // A Cp866 byte is one character.
    if (!overflow && line.size() > kTextLineLimit - decimal_digits(count)) {
      overflow = true;
      if (auto r = store(host, "lt.overflow", "", 1); !r) return r;
    }
    const std::string text = cp866_to_string(line);
    line.clear();
    return store(host, fmt::format("lt.{}", count), text, kNoNumber);
  };
  for (;;) {
    auto piece = file->next();
    if (!piece) return std::unexpected(std::move(piece.error()));
    if (piece->empty()) break;
    BytesView bytes = *piece;
    // The text ends at its first 0x1A.
    if (const std::size_t eof = bytes.find(Byte{0x1A}); eof != BytesView::npos) {
      bytes = bytes.substr(0, eof);
      file->stop();
    }
    for (std::size_t lf; (lf = bytes.find(Byte{'\n'})) != BytesView::npos;) {
      if (auto r = grow(bytes.substr(0, lf)); !r) return r;
      if (!line.empty() && line.back() == '\r') line.pop_back();  // CR LF ends it like LF
      if (auto r = finish(); !r) return r;
      bytes = bytes.substr(lf + 1);
    }
    if (auto r = grow(bytes); !r) return r;
  }
  // A last piece without a line end is a line; an empty one is none.
  if (!line.empty()) {
    if (auto r = finish(); !r) return r;
  }
  return store(host, "lt.N", "", static_cast<double>(count));
}

StepResult exec_load_bin(CoefficientHost& host, const instr::LoadBin& s) {
  auto file = LoadedFile::open(host, s.text);
  if (!file) return std::unexpected(std::move(file.error()));
  std::size_t pieces = 0;
  // Its length byte, then the bytes of the piece.
  Bytes record;
  record.reserve(kBinaryPiece + 1);
  const auto finish = [&]() -> StepResult {
    record[0] = static_cast<Byte>(record.size() - 1);
    ++pieces;
    const StepResult stored =
        store(host, fmt::format("lb.{}", pieces), cp866_to_string(record), kNoNumber);
    record.clear();
    return stored;
  };
  for (;;) {
    auto piece = file->next();
    if (!piece) return std::unexpected(std::move(piece.error()));
    if (piece->empty()) break;
    for (BytesView bytes = *piece; !bytes.empty();) {
      if (record.empty()) record.push_back(0);
      const std::size_t n = std::min(kBinaryPiece + 1 - record.size(), bytes.size());
      record.append(bytes.substr(0, n));
      bytes = bytes.substr(n);
      if (record.size() == kBinaryPiece + 1) {
        if (auto r = finish(); !r) return r;
      }
    }
  }
  if (!record.empty()) {
    if (auto r = finish(); !r) return r;
  }
  return store(host, "lb.N", "", static_cast<double>(pieces));
}

}  // namespace qor
