/*
 * Keeps an undo log on disk for a request, so that its changes to the data files can be taken back
 * and its answer handed over even after a crash. txn_begin makes a folder named after the
 * request's path and content, snapshot_files and add_page_snapshot record old content in it before
 * a change, and txn_save_response turns the pending state into a committed one. txn_finish then
 * delivers the answer, removes the request and drops the folder. After a restart recover_all_txns
 * walks the folders left behind: committed ones are answered, pending ones rolled back, and those
 * whose lists cannot be relied on set aside. The folder's files are the only state these steps
 * share, so the order in which they are written decides what recovery does.
 */
#include "core/exchange/request_txn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/file_patch.hpp"
#include "platform/fs.hpp"
#include "shared/encoding.hpp"
#include "shared/rup_compare.hpp"

namespace qor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutsideBox = "Запрос находится вне каталога обмена";
constexpr std::string_view kDamagedList = "Повреждён список снимков транзакции";
constexpr std::string_view kUnsafeListPath = "Небезопасный путь в снимке транзакции";
constexpr std::string_view kBadTxnPath = "Некорректный путь журнала запроса";
// A page snapshot holds an 8-byte record count, then entries of an 8-byte record number followed
// by the saved bytes of that record.
constexpr std::size_t kPageHeaderSize = 8;
constexpr std::size_t kPageEntrySize = 8 + kExtrdRecordSize;

// A decoded U+FFFD means a malformed sequence unless the text itself holds that character, which
// the comparison with its own three bytes tells apart.
bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (utf8_next(text, pos) == U'\uFFFD' && text.substr(start, pos - start) != "\xEF\xBF\xBD") {
      return false;
    }
  }
  return true;
}

// Invalid sequences become U+FFFD, so that a name always has a text form.
std::string valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) utf8_append(utf8_next(text, pos), out);
  return out;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Components of a path text split at both separators; empty pieces dropped.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The loop ends because a last piece sets start to size + 1. "a//b\c" gives a, b and c: the
  // empty piece between the two slashes fails end > start.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool has_parent_component(std::string_view text) {
  const auto parts = components(text);
  return std::ranges::find(parts, std::string_view("..")) != parts.end();
}

// Rooted, or carrying a drive or device name: not a name below a folder.
bool is_absolute_text(std::string_view text) {
  if (text.empty()) return false;
  return text.front() == '/' || text.front() == '\\' || (text.size() >= 2 && text[1] == ':');
}

// A relative path that stays below its folder.
bool is_contained_path(std::string_view text) {
  // The components test turns away the empty text and one made of separators alone, which would
  // name the folder itself.
  return !components(text).empty() && !is_absolute_text(text) && !has_parent_component(text);
}

bool entry_exists(const fs::path& path) { return platform::link_info(path).has_value(); }

// True when the folder exists and, with its links resolved, lies inside the resolved box.
bool resolves_inside(const fs::path& folder, const fs::path& box) {
  // canonical fails for a path that does not exist, so a missing folder counts as outside.
  std::error_code folder_error;
  std::error_code box_error;
  const fs::path real_folder = fs::canonical(folder, folder_error);
  const fs::path real_box = fs::canonical(box, box_error);
  if (folder_error || box_error) return false;
  auto it = real_folder.begin();
  // Compared component by component, not as text: /box2 does not pass for /box, though its text
  // begins the same. The box itself counts as inside.
  for (const fs::path& part : real_box) {
    if (it == real_folder.end() || *it != part) return false;
    ++it;
  }
  return true;
}

// .QOR_TXN must be a folder of its own: a link would let recovery remove folders elsewhere.
bool is_real_folder(const fs::path& path) {
  auto info = platform::link_info(path);
  return info && info->type == platform::EntryType::kDirectory;
}

// Removes a file, a link (never followed) or a folder with everything below it.
Status remove_tree(const fs::path& path) {
  // A missing path is an error here, so callers ask entry_exists first. The first failure ends the
  // removal and leaves the rest of the tree in place.
  auto info = platform::link_info(path);
  if (!info) return fail(info.error());
  if (info->type != platform::EntryType::kDirectory) return platform::remove_file(path);
  auto entries = platform::list_directory(path);
  if (!entries) return fail(entries.error());
  for (const auto& entry : *entries) {
    if (auto removed = remove_tree(path / entry.name); !removed) return removed;
  }
  return platform::remove_directory(path);
}

// FILES as text; a missing list is empty.
Result<std::string> read_list_text(const fs::path& txn_dir) {
  auto bytes = platform::read_file(txn_dir / kTxnFilesFile);
  if (!bytes) {
    if (bytes.error().kind == ErrorKind::kNotFound) return std::string();
    return fail(bytes.error());
  }
  return std::string(as_chars(*bytes));
}

// Lines split at LF, a CR at a line's end dropped, no line after a final LF.
std::vector<std::string_view> list_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Empty lines in the middle are kept, since a line's position is the number of its saved copy:
  // dropping one would shift every later line to the wrong copy.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Appends one line to the list text and writes the list; gives the new line's number.
Result<std::uint64_t> append_list_line(const fs::path& txn_dir, std::string text,
                                       std::string_view line) {
  // Lines count from 0, so the number of lines already there is the new line's number: after two
  // lines the next one is 2. The whole list is written anew through a temporary file rather than
  // extended in place.
  const std::uint64_t index = list_lines(text).size();
  // A list whose last line lacks its LF would otherwise run together with the new line.
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  text.append(line);
  text.push_back('\n');
  if (auto written = write_via_tmp(txn_dir / kTxnFilesFile, as_bytes(text)); !written) {
    return fail(written.error());
  }
  return index;
}

std::string slashed(std::string text) {
  std::ranges::replace(text, '\\', '/');
  return text;
}

// The box of a transaction folder: the parent of its .QOR_TXN.
Result<fs::path> box_of(const fs::path& txn_dir) {
  // For box/.QOR_TXN/id this gives box. A path too short to have two parents, such as a bare id,
  // is refused rather than resolved to some other folder.
  const fs::path parent = txn_dir.parent_path();
  if (parent.empty() || parent == txn_dir) return fail(std::string(kBadTxnPath));
  const fs::path box = parent.parent_path();
  if (box.empty() || box == parent) return fail(std::string(kBadTxnPath));
  return box;
}

// True when the file at `request` is still the request `txn_dir` was made for; a newer request
// of the same name (other content, hence another id) must not be removed unanswered.
bool is_request_of(const fs::path& request, const fs::path& txn_dir) {
  // The id is computed again from what the request file holds now and compared with the folder's
  // name. Every failure on the way answers false, which leaves the request where it is.
  auto box = box_of(txn_dir);
  if (!box) return false;
  auto content = platform::read_file(request);
  if (!content) return false;
  auto txn = txn_dir_path(*box, request, *content);
  return txn && txn->txn_dir.filename() == txn_dir.filename();
}

Status remove_request_if_ours(const fs::path& request, const fs::path& txn_dir) {
  // A request already gone, or replaced by a newer one, is a success: there is nothing of this
  // transaction left to remove.
  if (!entry_exists(request) || !is_request_of(request, txn_dir)) return {};
  return platform::remove_file(request);
}

fs::path rollback_sibling(const fs::path& target) {
  // The extension is replaced, not added: FACTS.E gives FACTS.QOR-ROLLBACK. Files that differ only
  // in extension share this name, so they must be restored one after the other, as rollback_txn
  // does.
  fs::path sibling = target;
  sibling.replace_extension(".QOR-ROLLBACK");
  return sibling;
}

fs::path list_target(const fs::path& data_dir, std::string_view path) {
  return data_dir / platform::native_path(path);
}

// Lowest byte first whatever the machine: 02 01 and six zero bytes give 258. The caller must make
// sure that eight bytes follow the offset.
std::uint64_t read_le64(BytesView bytes, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    value |= static_cast<std::uint64_t>(bytes[offset + i]) << (8 * i);
  }
  return value;
}

// The reason FILES keeps a pending folder from being rolled back, if any.
std::optional<std::string> unsafe_list_reason(const fs::path& txn_dir) {
  auto entries = read_snapshot_list(txn_dir);
  if (!entries) return entries.error().message;
  for (const auto& entry : *entries) {
    // Stricter than read_snapshot_list, which refuses only "..": a rooted or drive path is refused
    // here too, because recovery has no set of trusted outside paths to allow it by.
    if (!is_contained_path(entry.path)) return std::string(kUnsafeListPath);
  }
  return std::nullopt;
}

// The request file itself may be gone, but its folder must still exist, as the answer is written
// beside it; a folder removed meanwhile gives a reason as well.
std::optional<std::string> unsafe_request_reason(const fs::path& txn_dir) {
  auto bytes = platform::read_file(txn_dir / kTxnRequestFile);
  if (!bytes) {
    if (bytes.error().kind == ErrorKind::kNotFound) return std::nullopt;  // nothing to answer
    return bytes.error().message;
  }
  const std::string_view text = trim(as_chars(*bytes));
  auto box = box_of(txn_dir);
  if (!box) return box.error().message;
  // A client may have put a link into the box: the answer must still land inside it.
  if (!is_contained_path(text) ||
      !resolves_inside((*box / platform::native_path(text)).parent_path(), *box)) {
    return fmt::format("файл REQUEST не называет запрос в каталоге обмена: {}", valid_utf8(text));
  }
  return std::nullopt;
}

}  // namespace

// Compares the paths as spelled, without resolving links, so box and request must be written
// alike. With box "/box", the request "/box/u/a" gives "u/a"; the box itself gives an empty text
// and fails. The result is part of the folder's id, hence the single form with "/" and valid
// UTF-8.
Result<std::string> request_relative_path(const fs::path& box, const fs::path& request) {
  auto it = request.begin();
  for (const fs::path& part : box) {
    if (part.empty()) continue;  // the trailing separator of "box/"
    if (it == request.end() || *it != part) return fail(std::string(kOutsideBox));
    ++it;
  }
  std::string relative;
  for (; it != request.end(); ++it) {
    if (it->empty()) continue;
    if (!relative.empty()) relative.push_back('/');
    relative += it->string();
  }
  if (relative.empty() || has_parent_component(relative)) return fail(std::string(kOutsideBox));
  return slashed(valid_utf8(relative));
}

// A 64-bit FNV-1a hash over path and content, then the content's size in hexadecimal: 26 bytes end
// the name in "-1a". The result must stay the same from one run to the next, since is_request_of
// computes it again after a restart and compares it with the folder's name.
std::string txn_folder_id(std::string_view relative_path, BytesView content) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  const auto mix = [&h](std::uint8_t byte) {
    h ^= byte;
    h *= 0x100000001b3ULL;
  };
  for (const char c : relative_path) mix(static_cast<std::uint8_t>(c));
  // The byte 0xFF cannot occur in UTF-8 text, so it marks where the path ends: path "ab" with
  // content "c" feeds the hash differently from path "a" with content "bc".
  mix(0xFF);
  for (const Byte b : content) mix(b);
  return fmt::format("{:016x}-{:x}", h, content.size());
}

// Only works out the names; nothing is created until txn_begin.
Result<RequestTxn> txn_dir_path(const fs::path& box, const fs::path& request, BytesView content) {
  auto relative = request_relative_path(box, request);
  if (!relative) return fail(relative.error());
  return RequestTxn{box / kTxnRootName / txn_folder_id(*relative, content), request};
}

Status txn_begin(const RequestTxn& txn, const fs::path& box) {
  const fs::path root = txn.txn_dir.parent_path();
  if (entry_exists(root) && !is_real_folder(root)) {
    if (auto removed = platform::remove_file(root); !removed) return removed;
  }
  // The same request with the same content has the same id, so a folder may be left from an
  // earlier run. Its list and copies must not mix with the new ones. They are lost here, so
  // whatever they could still undo has to be recovered before this call.
  if (entry_exists(txn.txn_dir)) {
    if (auto removed = remove_tree(txn.txn_dir); !removed) return removed;
  }
  if (auto made = platform::create_directories(txn.txn_dir / kTxnBackupFolder); !made) {
    return made;
  }
  auto relative = request_relative_path(box, txn.request);
  if (!relative) return fail(relative.error());
  if (auto written = write_via_tmp(txn.txn_dir / kTxnRequestFile, as_bytes(*relative)); !written) {
    return written;
  }
  // Written last. A crash before it leaves a folder without a state, which txn_is_committed takes
  // as not committed; its list is still empty, so rolling it back changes nothing.
  return write_via_tmp(txn.txn_dir / kTxnStateFile, as_bytes(kTxnPending));
}

bool is_state_file(std::string_view file_name) {
  return eq_ignore_case(file_name, "ACNT.E") || eq_ignore_case(file_name, "FACTS.E") ||
         eq_ignore_case(file_name, "EXTRA.E");
}

fs::path backup_copy_path(const fs::path& txn_dir, std::uint64_t index) {
  return txn_dir / kTxnBackupFolder / fmt::format("{:08}", index);
}

// Must run before the file is changed. The first snapshot of a path wins and later calls for it
// return at once, since by then the file may already hold the request's own changes. Paths are
// compared after their separators are made "/", but with case as given.
Status snapshot_files(const fs::path& txn_dir, const fs::path& data_dir,
                      std::string_view relative) {
  auto text = read_list_text(txn_dir);
  if (!text) return fail(text.error());
  const std::string key = slashed(std::string(relative));
  const auto lines = list_lines(*text);
  for (const std::string_view line : lines) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    // Page lines do not count, for they cover single records and not the whole file. The path is
    // all that follows the first blank, so "1 a b" names the file "a b".
    if (line.substr(0, blank) != "P" && line.substr(blank + 1) == key) return {};
  }
  // append_list_line gives the new line this same number, as it counts the same text; a line added
  // in between would part the copy from its line.
  const std::uint64_t index = lines.size();
  const fs::path source = list_target(data_dir, key);
  const bool existed = platform::exists(source);
  if (existed) {
    const fs::path target = backup_copy_path(txn_dir, index);
    bool moved = false;
    if (is_state_file(source.filename().string())) {
      if (auto made = platform::create_directories(target.parent_path()); !made) return made;
      // A failed move falls back to a copy: the file must be saved either way.
      moved = platform::rename(source, target).has_value();
    }
    if (!moved) {
      auto bytes = platform::read_file(source);
      if (!bytes) return fail(bytes.error());
      if (auto written = write_via_tmp(target, *bytes); !written) return written;
    }
  }
  // The line comes after its copy is in place, so that a "1" in the list has content to restore.
  // The views in lines point into the text moved away here and must not be used from this point
  // on.
  auto added =
      append_list_line(txn_dir, std::move(*text), fmt::format("{} {}", existed ? "1" : "0", key));
  if (!added) return fail(added.error());
  return {};
}

// Lists the snapshot and returns the path for its content without writing anything there. Rollback
// passes over a page line whose file does not exist, so a crash between the two does no harm. Each
// call adds a line of its own, even for the same file.
Result<fs::path> add_page_snapshot(const fs::path& txn_dir) {
  auto text = read_list_text(txn_dir);
  if (!text) return fail(text.error());
  auto index = append_list_line(txn_dir, std::move(*text), fmt::format("P {}", kExtrdFileName));
  if (!index) return fail(index.error());
  return backup_copy_path(txn_dir, *index);
}

Status txn_save_response(const RequestTxn& txn, BytesView answer) {
  if (auto written = write_via_tmp(txn.txn_dir / kTxnResponseFile, answer); !written) {
    return written;
  }
  // This write is the commit point: before it recovery undoes the request, after it recovery
  // delivers the answer. The answer is stored first, so a committed folder has one to deliver.
  return write_via_tmp(txn.txn_dir / kTxnStateFile, as_bytes(kTxnCommitted));
}

bool txn_is_committed(const fs::path& txn_dir) {
  auto bytes = platform::read_file(txn_dir / kTxnStateFile);
  // A state file that is missing, unreadable or damaged counts as not committed, which leads to a
  // rollback.
  return bytes && is_valid_utf8(as_chars(*bytes)) && trim(as_chars(*bytes)) == kTxnCommitted;
}

bool txn_is_committed(const RequestTxn& txn) { return txn_is_committed(txn.txn_dir); }

Status deliver_response(const fs::path& request, const fs::path& txn_dir) {
  auto bytes = platform::read_file(txn_dir / kTxnResponseFile);
  if (!bytes) return fail(bytes.error());
  // The answer is written in full under .ANS and takes the name .OUT by a rename, so whoever waits
  // for .OUT does not meet a half-written one. The stored answer stays in the transaction folder,
  // which lets recovery repeat the delivery after a crash at any step.
  fs::path answer = request;
  answer.replace_extension(".ANS");
  fs::path out = request;
  out.replace_extension(".OUT");
  if (auto written = write_via_tmp(answer, *bytes); !written) return written;
  if (entry_exists(out)) {
    if (auto removed = platform::remove_file(out); !removed) return removed;
  }
  return platform::rename(answer, out);
}

Status txn_finish(RequestTxn txn) {
  // The order matters. With the request removed first, a failed delivery would leave the client
  // with neither request nor answer; with the folder dropped first, a crash could leave the
  // request to be run a second time.
  if (auto delivered = deliver_response(txn.request, txn.txn_dir); !delivered) return delivered;
  if (auto removed = remove_request_if_ours(txn.request, txn.txn_dir); !removed) return removed;
  return drop_txn_dir(txn.txn_dir);
}

Status drop_txn_dir(const fs::path& txn_dir) {
  // A folder already gone is a success, so the call can be repeated.
  if (entry_exists(txn_dir)) {
    if (auto removed = remove_tree(txn_dir); !removed) return removed;
  }
  (void)platform::remove_directory(txn_dir.parent_path());  // only goes when empty
  return {};
}

Status write_via_tmp(const fs::path& target, BytesView bytes) {
  const fs::path tmp = platform::temp_sibling(target);
  // Never write through whatever a client left under the temporary name (a link included).
  if (entry_exists(tmp)) {
    if (auto removed = platform::remove_file(tmp); !removed) return removed;
  }
  return platform::replace_file(target, bytes, tmp);
}

Result<std::vector<SnapshotEntry>> read_snapshot_list(const fs::path& txn_dir) {
  auto text = read_list_text(txn_dir);
  if (!text) return fail(text.error());
  if (!is_valid_utf8(*text)) return fail(std::string(kDamagedList), ErrorKind::kInvalidData);
  std::vector<SnapshotEntry> entries;
  for (const std::string_view line : list_lines(*text)) {
    const std::size_t blank = line.find(' ');
    // An empty line ends up here too. One damaged line fails the whole list, because skipping it
    // would leave a change that is silently not undone.
    if (blank == std::string_view::npos) {
      return fail(std::string(kDamagedList), ErrorKind::kInvalidData);
    }
    const std::string_view flag = line.substr(0, blank);
    const std::string_view path = line.substr(blank + 1);
    // Rooted paths pass at this point, since rollback_txn may allow them through its trusted set;
    // callers without such a set have to check for them.
    if (has_parent_component(path)) {
      return fail(std::string(kUnsafeListPath), ErrorKind::kInvalidData);
    }
    // The entry's position is also its copy's number, page lines included: "1 a", "P x", "0 b" get
    // 0, 1 and 2.
    entries.push_back({std::string(path), entries.size(),
                       flag == "1"   ? SnapshotFlag::kExisted
                       : flag == "P" ? SnapshotFlag::kPage
                                     : SnapshotFlag::kAbsent});
  }
  return entries;
}

Status rollback_txn(const fs::path& txn_dir, const fs::path& data_dir,
                    const std::set<std::string>* trusted_outside) {
  auto entries = read_snapshot_list(txn_dir);
  if (!entries) return fail(entries.error());
  // All paths are checked before the first file is touched, so a refused list leaves the data as
  // it was.
  for (const auto& entry : *entries) {
    const bool trusted = trusted_outside != nullptr && trusted_outside->contains(entry.path);
    if (!is_contained_path(entry.path) && !trusted) {
      return fail(std::string(kUnsafeListPath), ErrorKind::kInvalidData);
    }
  }
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    const fs::path target = list_target(data_dir, it->path);
    const fs::path copy = backup_copy_path(txn_dir, it->index);
    if (it->flag == SnapshotFlag::kPage) {
      if (!platform::exists(copy)) continue;
      if (auto restored = restore_rollback_records(target, copy); !restored) return restored;
      continue;
    }
    const fs::path sibling = rollback_sibling(target);
    // Left by an earlier rollback that was cut short, or put there by someone else; it is not
    // written through.
    if (entry_exists(sibling)) {
      if (auto removed = platform::remove_file(sibling); !removed) return removed;
    }
    if (it->flag == SnapshotFlag::kExisted) {
      auto bytes = platform::read_file(copy);
      if (!bytes) return fail(bytes.error());
      if (auto made = platform::create_directories(target.parent_path()); !made) return made;
      // Through the sibling and one replacing move: a crash leaves the old or the saved file.
      if (auto written = platform::replace_file(target, *bytes, sibling); !written) {
        return written;
      }
    } else if (entry_exists(target)) {
      // The file did not exist before the request, so undoing means removing it. One that is
      // already missing needs nothing, which also covers a repeated rollback.
      if (auto removed = platform::remove_file(target); !removed) return removed;
    }
  }
  return {};
}

// Puts the saved records back and cuts the file to its old length. With a count of 5 and entries
// for records 2, 6 and 2 again, the later 2 is written first, 6 is skipped, the earlier 2
// overwrites it, and 5 records remain.
Status restore_rollback_records(const fs::path& target, const fs::path& page_snapshot) {
  auto bytes = platform::read_file(page_snapshot);
  if (!bytes) return fail(bytes.error());
  // A snapshot too short for its count says nothing about the file, which is then left alone; a
  // missing target is not created.
  if (bytes->size() < kPageHeaderSize || !platform::exists(target)) return {};
  const auto signed_count = static_cast<std::int64_t>(read_le64(*bytes, 0));
  // A negative count is taken as 0: no entry is then below it, and the file is cut to nothing.
  const std::uint64_t count = signed_count < 0 ? 0 : static_cast<std::uint64_t>(signed_count);
  // The product could wrap around to a small length and cut off good records, so it stops at the
  // largest value instead.
  const std::uint64_t kept_size =
      count > UINT64_MAX / kExtrdRecordSize ? UINT64_MAX : count * kExtrdRecordSize;
  const BytesView view = *bytes;
  // The division drops a last entry that was not written in full: two and a half entries count as
  // two.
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

std::optional<std::string> unsafe_leftover_reason(const fs::path& txn_dir) {
  // Checked for committed and pending folders alike, as both must name a request inside the box.
  if (auto reason = unsafe_request_reason(txn_dir)) return reason;
  // A committed folder with its request is answered, never rolled back: its FILES is not used.
  if (txn_is_committed(txn_dir) && entry_exists(txn_dir / kTxnRequestFile)) return std::nullopt;
  return unsafe_list_reason(txn_dir);
}

// Gets a folder that cannot be settled out of the way, so that the next recovery does not meet it
// again. Returns no error: the outcome is told only through the notice, which may be empty.
void set_txn_aside(const fs::path& box, const fs::path& txn_dir, std::string_view reason,
                   const TxnNoticeSink& notice) {
  const auto report = [&notice](std::string text) {
    if (notice) notice(text);
  };
  const fs::path aside_root = box / kTxnSetAsideRootName;
  Status moved = platform::create_directories(aside_root);
  fs::path aside;
  if (moved) {
    const std::string name = txn_dir.filename().string();
    aside = aside_root / name;
    // A name already taken gets a number: id, then id.1, then id.2.
    for (int n = 1; entry_exists(aside); ++n) aside = aside_root / fmt::format("{}.{}", name, n);
    moved = platform::rename(txn_dir, aside);
  }
  if (moved) {
    report(fmt::format("Транзакция запроса {} не разобрана ({}) и отложена в {}", txn_dir.string(),
                       reason, aside.string()));
    return;
  }
  // The last resort when the folder cannot be moved. The saved copies go with it, and the data
  // files stay as the request left them.
  if (auto removed = remove_tree(txn_dir); removed) {
    report(fmt::format("Транзакция запроса {} не разобрана ({}) и удалена: отложить не удалось: {}",
                       txn_dir.string(), reason, moved.error().message));
    return;
  } else {
    report(
        fmt::format("Транзакция запроса {} не разобрана ({}); отложить не удалось: {}; "
                    "удалить не удалось: {}",
                    txn_dir.string(), reason, moved.error().message, removed.error().message));
  }
}

// Settles one folder left behind. An error returns before the folder is dropped, so its content is
// still there for another attempt.
Result<TxnSettlement> recover_txn(const fs::path& txn_dir, const fs::path& data_dir,
                                  const TxnNoticeSink& notice) {
  // Without the request file there is nobody to answer, and the folder is dropped without a
  // rollback; txn_begin writes that file before it reports success.
  if (!entry_exists(txn_dir / kTxnRequestFile)) {
    if (auto dropped = drop_txn_dir(txn_dir); !dropped) return fail(dropped.error());
    return TxnSettlement::kSettled;
  }
  auto box = box_of(txn_dir);
  if (!box) return fail(box.error());
  // Must come before any delivery or rollback, since both act on paths read from the folder.
  if (auto reason = unsafe_leftover_reason(txn_dir)) {
    set_txn_aside(*box, txn_dir, *reason, notice);
    return TxnSettlement::kSetAside;
  }
  if (txn_is_committed(txn_dir)) {
    auto bytes = platform::read_file(txn_dir / kTxnRequestFile);
    if (!bytes) return fail(bytes.error());
    const fs::path request = *box / platform::native_path(trim(as_chars(*bytes)));
    if (auto delivered = deliver_response(request, txn_dir); !delivered) {
      return fail(delivered.error());
    }
    // A client may have put a new request under the same name since; that one stays and is run in
    // its turn.
    if (auto removed = remove_request_if_ours(request, txn_dir); !removed) {
      return fail(removed.error());
    }
  } else if (auto rolled_back = rollback_txn(txn_dir, data_dir); !rolled_back) {
    return fail(rolled_back.error());
  }
  if (auto dropped = drop_txn_dir(txn_dir); !dropped) return fail(dropped.error());
  return TxnSettlement::kSettled;
}

// Counts the folders handled, those set aside included. An I/O error ends the sweep and leaves the
// folders after it untouched for the next run.
Result<std::uint64_t> recover_all_txns(const fs::path& box, const fs::path& data_dir,
                                       const TxnNoticeSink& notice) {
  const fs::path root = box / kTxnRootName;
  if (!entry_exists(root)) return 0;
  // A link or plain file under this name is moved aside as it is, without looking at what it
  // points to.
  if (!is_real_folder(root)) {
    set_txn_aside(box, root, "это не каталог", notice);
    return 0;
  }
  auto entries = platform::list_directory(root);
  if (!entries) return fail(entries.error());
  std::uint64_t count = 0;
  for (const auto& entry : *entries) {
    if (entry.type != platform::EntryType::kDirectory) continue;  // links never followed
    auto settled = recover_txn(root / entry.name, data_dir, notice);
    if (!settled) return fail(settled.error());
    ++count;
  }
  (void)platform::remove_directory(root);  // only goes when empty
  return count;
}

}  // namespace qor
