#include "core/txn/request_txn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <system_error>
#include <utility>

#include "platform/file_patch.hpp"
#include "platform/fs.hpp"
#include "shared/base/file_names.hpp"
#include "shared/encoding.hpp"
#include "shared/text/rup_compare.hpp"
#include "shared/text_util.hpp"

namespace qor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutsideBox = "Запрос находится вне каталога обмена";
constexpr std::string_view kDamagedList = "Повреждён список снимков транзакции";
constexpr std::string_view kUnsafeListPath = "Небезопасный путь в снимке транзакции";
constexpr std::string_view kBadTxnPath = "Некорректный путь журнала запроса";
constexpr std::size_t kPageHeaderSize = 8;
constexpr std::size_t kPageEntrySize = 8 + kExtrdRecordSize;
constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr Byte kIdSeparator = 0xFF;
constexpr std::string_view kNotMadeHere = "папка создана не этим сервером";
constexpr std::string_view kFilesLeft = "файлы данных оставлены как есть";

std::uint64_t fnv1a64_update(std::uint64_t h, BytesView bytes) {
  for (const Byte b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Invalid sequences become U+FFFD, so that a name always has a text form.
std::string valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) utf8_append(utf8_next(text, pos), out);
  return out;
}

// Components of a path text split at both separators; empty pieces dropped.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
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
  return !components(text).empty() && !is_absolute_text(text) && !has_parent_component(text);
}

// True when the folder exists and, with its links resolved, lies inside the resolved box.
bool resolves_inside(const fs::path& folder, const fs::path& box) {
  std::error_code folder_error;
  std::error_code box_error;
  const fs::path real_folder = fs::canonical(folder, folder_error);
  const fs::path real_box = fs::canonical(box, box_error);
  if (folder_error || box_error) return false;
  auto it = real_folder.begin();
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

// Appends one line to the list text and writes the list.
Status append_list_line(const fs::path& txn_dir, std::string text, std::string_view line) {
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  text.append(line);
  text.push_back('\n');
  return write_via_tmp(txn_dir / kTxnFilesFile, as_bytes(text));
}

std::string slashed(std::string text) {
  std::ranges::replace(text, '\\', '/');
  return text;
}

// The box of a transaction folder: the parent of its .QOR_TXN.
Result<fs::path> box_of(const fs::path& txn_dir) {
  const fs::path parent = txn_dir.parent_path();
  if (parent.empty() || parent == txn_dir) return fail(std::string(kBadTxnPath));
  const fs::path box = parent.parent_path();
  if (box.empty() || box == parent) return fail(std::string(kBadTxnPath));
  return box;
}

// True when the file at `request` is still the request `txn_dir` was made for; a newer request
// of the same name (other content, hence another id) must not be removed unanswered.
bool is_request_of(const fs::path& request, const fs::path& txn_dir) {
  auto box = box_of(txn_dir);
  if (!box) return false;
  auto content = platform::read_file(request);
  if (!content) return false;
  auto txn = txn_dir_path(*box, request, *content);
  return txn && txn->txn_dir.filename() == txn_dir.filename();
}

Status remove_request_if_ours(const fs::path& request, const fs::path& txn_dir) {
  if (!platform::entry_exists(request) || !is_request_of(request, txn_dir)) return {};
  return platform::remove_file(request);
}

fs::path rollback_sibling(const fs::path& target) {
  fs::path sibling = target;
  sibling.replace_extension(".QOR-ROLLBACK");
  return sibling;
}

fs::path list_target(const fs::path& data_dir, std::string_view path) {
  return data_dir / platform::native_path(path);
}

std::uint64_t read_le64(BytesView bytes, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    value |= static_cast<std::uint64_t>(bytes[offset + i]) << (8 * i);
  }
  return value;
}

using Registry = std::map<std::string, TxnRegistration>;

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
  if (kind == "C") {
    const auto size = parse_number(next_word(line), 10);
    const auto hash = parse_number(next_word(line), 16);
    if (size && hash && line.empty()) found->second.response = std::pair{*size, *hash};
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
      text += fmt::format("C {} {} {}\n", id, registration.response->first,
                          hash_text(registration.response->second));
    }
  }
  return platform::replace_file(registry_path(data_dir), std::string_view(text));
}

std::string folder_id(const fs::path& txn_dir) { return txn_dir.filename().string(); }

// Changes the registry: `edit` gets the whole map and says whether it changed anything.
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

// Registers line `copy.index` of the folder before its copy is made.
Status register_copy(const fs::path& data_dir, const fs::path& txn_dir,
                     TxnRegistration::Copy copy) {
  return edit_registry(data_dir, [&](Registry& r) {
    put_copy(r[folder_id(txn_dir)], std::move(copy));
    return true;
  });
}

// A copy whose making failed after its registration: the line is numbered again next time.
void unregister_copy(const fs::path& data_dir, const fs::path& txn_dir, std::uint64_t index) {
  (void)edit_registry(data_dir, [&](Registry& r) {
    const auto found = r.find(folder_id(txn_dir));
    if (found == r.end()) return false;
    return std::erase_if(found->second.copies,
                         [&](const TxnRegistration::Copy& c) { return c.index == index; }) > 0;
  });
}

// The number of the next FILES line: past both the list in the box and every registered line,
// so that a list cut short by a client never makes a new copy overwrite a registered one.
std::uint64_t next_line_number(std::size_t listed, const Registry& registry,
                               const fs::path& txn_dir) {
  std::uint64_t next = listed;
  const auto found = registry.find(folder_id(txn_dir));
  if (found != registry.end() && !found->second.copies.empty()) {
    next = std::max(next, found->second.copies.back().index + 1);
  }
  return next;
}

bool matches(BytesView bytes, std::uint64_t size, std::uint64_t hash) {
  return bytes.size() == size && fnv1a64(bytes) == hash;
}

// Writes the answer bytes as the request's answer: NAME.ANS through NAME.TMP, an older NAME.OUT
// removed, NAME.ANS renamed to NAME.OUT.
Status deliver_bytes(const fs::path& request, BytesView bytes) {
  fs::path answer = request;
  answer.replace_extension(".ANS");
  fs::path out = request;
  out.replace_extension(".OUT");
  if (auto written = write_via_tmp(answer, bytes); !written) return written;
  if (platform::entry_exists(out)) {
    if (auto removed = platform::remove_file(out); !removed) return removed;
  }
  return platform::rename(answer, out);
}

// RESPONSE.ANS of a folder when it is the answer registered for it.
Result<Bytes> registered_answer(const std::optional<TxnRegistration>& registration,
                                const fs::path& txn_dir) {
  if (!registration || !registration->response) {
    return fail(std::string("ответ транзакции не записан сервером"), ErrorKind::kInvalidData);
  }
  auto bytes = platform::read_file(txn_dir / kTxnResponseFile);
  if (!bytes) return fail(fmt::format("сохранённый ответ отсутствует: {}", bytes.error().message));
  const auto [size, hash] = *registration->response;
  if (!matches(*bytes, size, hash)) {
    return fail(std::string("сохранённый ответ не совпадает с записанным сервером"),
                ErrorKind::kInvalidData);
  }
  return std::move(*bytes);
}

// The file name of a listed path (slashes or backslashes).
std::string_view listed_file_name(std::string_view path) {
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

// The reason FILES keeps a pending folder from being rolled back, if any.
std::optional<std::string> unsafe_list_reason(const fs::path& txn_dir) {
  auto entries = read_snapshot_list(txn_dir);
  if (!entries) return entries.error().message;
  for (const auto& entry : *entries) {
    if (!is_contained_path(entry.path)) return std::string(kUnsafeListPath);
  }
  return std::nullopt;
}

// The reason a request path below the box cannot be answered, if any.
std::optional<std::string> unsafe_request_text_reason(const fs::path& txn_dir,
                                                      std::string_view text) {
  auto box = box_of(txn_dir);
  if (!box) return box.error().message;
  // A client may have put a link into the box: the answer must still land inside it.
  if (!is_contained_path(text) ||
      !resolves_inside((*box / platform::native_path(text)).parent_path(), *box)) {
    return fmt::format("файл REQUEST не называет запрос в каталоге обмена: {}", valid_utf8(text));
  }
  return std::nullopt;
}

std::optional<std::string> unsafe_request_reason(const fs::path& txn_dir) {
  auto bytes = platform::read_file(txn_dir / kTxnRequestFile);
  if (!bytes) {
    if (bytes.error().kind == ErrorKind::kNotFound) return std::nullopt;  // nothing to answer
    return bytes.error().message;
  }
  return unsafe_request_text_reason(txn_dir, trim_white(as_chars(*bytes)));
}

}  // namespace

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

std::uint64_t fnv1a64(BytesView bytes) { return fnv1a64_update(kFnvOffsetBasis, bytes); }

std::string txn_folder_id(std::string_view relative_path, BytesView content) {
  std::uint64_t h = fnv1a64_update(kFnvOffsetBasis, as_bytes(relative_path));
  h = fnv1a64_update(h, BytesView(&kIdSeparator, 1));
  h = fnv1a64_update(h, content);
  return fmt::format("{:016x}-{:x}", h, content.size());
}

Result<RequestTxn> txn_dir_path(const fs::path& box, const fs::path& request, BytesView content) {
  auto relative = request_relative_path(box, request);
  if (!relative) return fail(relative.error());
  return RequestTxn{box / kTxnRootName / txn_folder_id(*relative, content), request};
}

Status txn_begin(const RequestTxn& txn, const fs::path& box, const fs::path& data_dir) {
  auto relative = request_relative_path(box, txn.request);
  if (!relative) return fail(relative.error());
  const fs::path root = txn.txn_dir.parent_path();
  if (platform::entry_exists(root) && !is_real_folder(root)) {
    if (auto removed = platform::remove_file(root); !removed) return removed;
  }
  if (platform::entry_exists(txn.txn_dir)) {
    if (auto removed = remove_tree(txn.txn_dir); !removed) return removed;
  }
  // Registered, and synced, before the folder can hold a copy that recovery would act on.
  if (auto registered = edit_registry(data_dir,
                                      [&](Registry& r) {
                                        r[folder_id(txn.txn_dir)] = TxnRegistration{
                                            .request = *relative, .copies = {}, .response = {}};
                                        return true;
                                      });
      !registered) {
    return registered;
  }
  if (auto made = platform::create_directories(txn.txn_dir / kTxnBackupFolder); !made) {
    return made;
  }
  if (auto written = write_via_tmp(txn.txn_dir / kTxnRequestFile, as_bytes(*relative)); !written) {
    return written;
  }
  return write_via_tmp(txn.txn_dir / kTxnStateFile, as_bytes(kTxnPending));
}

bool is_state_file(std::string_view file_name) {
  return eq_ignore_case(file_name, kAccountExportFile) ||
         eq_ignore_case(file_name, kFactsExportFile) || eq_ignore_case(file_name, kExtraExportFile);
}

fs::path backup_copy_path(const fs::path& txn_dir, std::uint64_t index) {
  return txn_dir / kTxnBackupFolder / fmt::format("{:08}", index);
}

Status snapshot_files(const fs::path& txn_dir, const fs::path& data_dir,
                      std::string_view relative) {
  auto text = read_list_text(txn_dir);
  if (!text) return fail(text.error());
  auto registry = read_registry(data_dir);
  if (!registry) return fail(registry.error());
  const std::string key = slashed(std::string(relative));
  const auto lines = list_lines(*text);
  // Listed only when both the registry and the list in the box say so: a line a client added to
  // FILES must not keep the file from being saved.
  if (const auto found = registry->find(folder_id(txn_dir)); found != registry->end()) {
    for (const auto& copy : found->second.copies) {
      if (copy.flag == SnapshotFlag::kPage || copy.path != key || copy.index >= lines.size()) {
        continue;
      }
      if (lines[copy.index] == fmt::format("{} {}", flag_text(copy.flag), key)) return {};
    }
  }
  const std::uint64_t index = next_line_number(lines.size(), *registry, txn_dir);
  const fs::path source = list_target(data_dir, key);
  const bool existed = platform::exists(source);
  TxnRegistration::Copy copy{index, existed ? SnapshotFlag::kExisted : SnapshotFlag::kAbsent, 0, 0,
                             key};
  std::optional<Bytes> bytes;
  if (existed) {
    auto read = platform::read_file(source);
    if (!read) return fail(read.error());
    copy.size = read->size();
    copy.hash = fnv1a64(*read);
    bytes = std::move(*read);
  }
  // Registered before the copy is made and before the writer changes the file: a crash in
  // between leaves a registered line whose file still matches, which recovery passes over.
  if (auto registered = register_copy(data_dir, txn_dir, copy); !registered) return registered;
  const auto made = [&]() -> Status {
    if (existed) {
      const fs::path target = backup_copy_path(txn_dir, index);
      bool moved = false;
      if (is_state_file(source.filename().string())) {
        if (auto dir = platform::create_directories(target.parent_path()); !dir) return dir;
        // A failed move falls back to a copy: the file must be saved either way.
        moved = platform::rename(source, target).has_value();
      }
      if (!moved) {
        if (auto written = write_via_tmp(target, *bytes); !written) return written;
      }
    }
    return append_list_line(txn_dir, std::move(*text),
                            fmt::format("{} {}", flag_text(copy.flag), key));
  }();
  if (!made) unregister_copy(data_dir, txn_dir, index);
  return made;
}

Result<fs::path> add_page_snapshot(const fs::path& txn_dir, const fs::path& data_dir) {
  auto text = read_list_text(txn_dir);
  if (!text) return fail(text.error());
  auto registry = read_registry(data_dir);
  if (!registry) return fail(registry.error());
  const std::uint64_t index = next_line_number(list_lines(*text).size(), *registry, txn_dir);
  const std::string key(kExtrdDataFile);
  if (auto registered = register_copy(data_dir, txn_dir, {index, SnapshotFlag::kPage, 0, 0, key});
      !registered) {
    return fail(registered.error());
  }
  if (auto added = append_list_line(txn_dir, std::move(*text), fmt::format("P {}", key)); !added) {
    unregister_copy(data_dir, txn_dir, index);
    return fail(added.error());
  }
  return backup_copy_path(txn_dir, index);
}

Status txn_save_response(const RequestTxn& txn, const fs::path& data_dir, BytesView answer) {
  if (auto written = write_via_tmp(txn.txn_dir / kTxnResponseFile, answer); !written) {
    return written;
  }
  if (auto written = write_via_tmp(txn.txn_dir / kTxnStateFile, as_bytes(kTxnCommitted));
      !written) {
    return written;
  }
  // The commit point of recovery: until this record is on disk the folder is rolled back.
  return edit_registry(data_dir, [&](Registry& r) {
    r[folder_id(txn.txn_dir)].response = std::pair{std::uint64_t{answer.size()}, fnv1a64(answer)};
    return true;
  });
}

bool txn_is_committed(const fs::path& txn_dir) {
  auto bytes = platform::read_file(txn_dir / kTxnStateFile);
  return bytes && is_valid_utf8(as_chars(*bytes)) && trim_white(as_chars(*bytes)) == kTxnCommitted;
}

bool txn_is_committed(const RequestTxn& txn) { return txn_is_committed(txn.txn_dir); }

Status deliver_response(const fs::path& request, const fs::path& txn_dir) {
  auto bytes = platform::read_file(txn_dir / kTxnResponseFile);
  if (!bytes) return fail(bytes.error());
  return deliver_bytes(request, *bytes);
}

Status txn_finish(RequestTxn txn, const fs::path& data_dir) {
  auto registration = find_txn_registration(data_dir, txn.txn_dir);
  if (!registration) return fail(registration.error());
  auto answer = registered_answer(*registration, txn.txn_dir);
  if (!answer) return fail(answer.error());
  if (auto delivered = deliver_bytes(txn.request, *answer); !delivered) return delivered;
  if (auto removed = remove_request_if_ours(txn.request, txn.txn_dir); !removed) return removed;
  return txn_discard(txn.txn_dir, data_dir);
}

Status drop_txn_dir(const fs::path& txn_dir) {
  if (platform::entry_exists(txn_dir)) {
    if (auto removed = remove_tree(txn_dir); !removed) return removed;
  }
  (void)platform::remove_directory(txn_dir.parent_path());  // only goes when empty
  return {};
}

Status txn_discard(const fs::path& txn_dir, const fs::path& data_dir) {
  if (auto dropped = drop_txn_dir(txn_dir); !dropped) return dropped;
  return unregister_txn(data_dir, txn_dir);
}

Status write_via_tmp(const fs::path& target, BytesView bytes) {
  const fs::path tmp = platform::temp_sibling(target);
  // Never write through whatever a client left under the temporary name (a link included).
  if (platform::entry_exists(tmp)) {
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
    if (blank == std::string_view::npos) {
      return fail(std::string(kDamagedList), ErrorKind::kInvalidData);
    }
    const std::string_view flag = line.substr(0, blank);
    const std::string_view path = line.substr(blank + 1);
    if (has_parent_component(path)) {
      return fail(std::string(kUnsafeListPath), ErrorKind::kInvalidData);
    }
    entries.push_back({std::string(path), entries.size(),
                       flag == "1"   ? SnapshotFlag::kExisted
                       : flag == "P" ? SnapshotFlag::kPage
                                     : SnapshotFlag::kAbsent});
  }
  return entries;
}

Result<std::optional<TxnRegistration>> find_txn_registration(const fs::path& data_dir,
                                                             const fs::path& txn_dir) {
  auto registry = read_registry(data_dir);
  if (!registry) return fail(registry.error());
  const auto found = registry->find(folder_id(txn_dir));
  if (found == registry->end()) return std::optional<TxnRegistration>();
  return std::optional<TxnRegistration>(std::move(found->second));
}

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
    plan.journal_touched |= is_journal_file_name(listed_file_name(it->path));
    if (components(it->path).empty() || has_parent_component(it->path)) {
      plan.problem = fmt::format("{}: {}", kUnsafeListPath, valid_utf8(it->path));
      break;
    }
    RollbackPlan::Step step{list_target(data_dir, it->path), it->flag, std::nullopt, {}};
    const fs::path copy = backup_copy_path(txn_dir, it->index);
    if (it->flag == SnapshotFlag::kPage) {
      step.page_snapshot = copy;
    } else if (it->flag == SnapshotFlag::kExisted) {
      // A file that still holds its saved bytes needs nothing, also when its copy was never
      // made (a crash between registering and copying).
      auto current = platform::read_file(step.target);
      if (!current || !matches(*current, it->size, it->hash)) {
        auto bytes = platform::read_file(copy);
        if (!bytes) {
          plan.problem = fmt::format("копия {} файла {} отсутствует", copy.filename().string(),
                                     valid_utf8(it->path));
        } else if (!matches(*bytes, it->size, it->hash)) {
          plan.problem = fmt::format("копия {} файла {} не совпадает с записанной сервером",
                                     copy.filename().string(), valid_utf8(it->path));
        } else {
          step.bytes = std::move(*bytes);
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
      if (!platform::exists(step.page_snapshot)) continue;
      if (auto restored = restore_rollback_records(step.target, step.page_snapshot); !restored) {
        return restored;
      }
      continue;
    }
    const fs::path sibling = rollback_sibling(step.target);
    if (platform::entry_exists(sibling)) {
      if (auto removed = platform::remove_file(sibling); !removed) return removed;
    }
    if (step.flag == SnapshotFlag::kExisted) {
      if (!step.bytes) continue;  // holds its saved bytes already
      if (auto made = platform::create_directories(step.target.parent_path()); !made) return made;
      // Through the sibling and one replacing move: a crash leaves the old or the saved file.
      if (auto written = platform::replace_file(step.target, *step.bytes, sibling); !written) {
        return written;
      }
    } else if (platform::entry_exists(step.target)) {
      if (auto removed = platform::remove_file(step.target); !removed) return removed;
    }
  }
  return {};
}

Status rollback_txn(const fs::path& txn_dir, const fs::path& data_dir) {
  auto plan = plan_rollback(txn_dir, data_dir);
  if (!plan) return fail(plan.error());
  if (plan->problem) return fail(*plan->problem, ErrorKind::kInvalidData);
  return apply_rollback(*plan);
}

Status restore_rollback_records(const fs::path& target, const fs::path& page_snapshot) {
  auto bytes = platform::read_file(page_snapshot);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() < kPageHeaderSize || !platform::exists(target)) return {};
  const auto signed_count = static_cast<std::int64_t>(read_le64(*bytes, 0));
  const std::uint64_t count = signed_count < 0 ? 0 : static_cast<std::uint64_t>(signed_count);
  const std::uint64_t kept_size =
      count > UINT64_MAX / kExtrdRecordSize ? UINT64_MAX : count * kExtrdRecordSize;
  const BytesView view = *bytes;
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
  if (auto reason = unsafe_request_reason(txn_dir)) return reason;
  // A committed folder with its request is answered, never rolled back: its FILES is not used.
  if (txn_is_committed(txn_dir) && platform::entry_exists(txn_dir / kTxnRequestFile))
    return std::nullopt;
  return unsafe_list_reason(txn_dir);
}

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
    for (int n = 1; platform::entry_exists(aside); ++n)
      aside = aside_root / fmt::format("{}.{}", name, n);
    moved = platform::rename(txn_dir, aside);
  }
  if (moved) {
    report(fmt::format("Транзакция запроса {} не разобрана ({}) и отложена в {}", txn_dir.string(),
                       reason, aside.string()));
    return;
  }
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

void set_txn_aside_for(const fs::path& data_dir, const fs::path& txn_dir, std::string_view reason,
                       const TxnNoticeSink& notice) {
  if (auto box = box_of(txn_dir)) {
    set_txn_aside(*box, txn_dir, reason, notice);
  } else if (notice) {
    notice(fmt::format("Транзакция запроса {} не разобрана ({})", txn_dir.string(), reason));
  }
  // Never honoured again, wherever the folder went.
  (void)unregister_txn(data_dir, txn_dir);
}

Result<TxnSettlement> recover_txn(const fs::path& txn_dir, const fs::path& data_dir,
                                  const TxnNoticeSink& notice) {
  auto box = box_of(txn_dir);
  if (!box) return fail(box.error());
  const auto aside = [&](std::string_view reason) {
    set_txn_aside_for(data_dir, txn_dir, reason, notice);
    return TxnSettlement::kSetAside;
  };
  auto registration = find_txn_registration(data_dir, txn_dir);
  if (!registration) return fail(registration.error());
  // A folder without REQUEST that the server did not make holds nothing to act on. One it made
  // is settled from the registry, so that taking REQUEST away cannot keep it from its rollback.
  const bool has_request = platform::entry_exists(txn_dir / kTxnRequestFile);
  if (!*registration) {
    if (has_request) return aside(kNotMadeHere);
    if (auto dropped = txn_discard(txn_dir, data_dir); !dropped) return fail(dropped.error());
    return TxnSettlement::kSettled;
  }
  const std::string& relative = (*registration)->request;
  const bool committed = (*registration)->response.has_value();
  const fs::path request = *box / platform::native_path(relative);
  // A committed request's changes are in the base: when its answer cannot be given, the request
  // is renamed so that it never runs a second time.
  const auto aside_committed = [&](std::string_view reason) {
    fs::path bad = request;
    bad.replace_extension(".BAD");
    const bool renamed = committed && !unsafe_request_text_reason(txn_dir, relative) &&
                         is_request_of(request, txn_dir) && platform::rename(request, bad);
    return aside(fmt::format(
        "{}{}", reason,
        !committed ? std::string()
        : renamed  ? fmt::format("; изменения запроса остаются в базе, запрос переименован в {}",
                                 bad.filename().string())
                  : std::string("; изменения запроса остаются в базе")));
  };
  // REQUEST in the box is not read: the registry names the request.
  if (committed) {
    if (auto reason = unsafe_request_text_reason(txn_dir, relative)) {
      return aside_committed(*reason);
    }
    auto answer = registered_answer(*registration, txn_dir);
    if (!answer) return aside_committed(answer.error().message);
    // A client can block the answer's name; that must not stop every later pass.
    if (auto delivered = deliver_bytes(request, *answer); !delivered) {
      return aside_committed(fmt::format("ответ не доставлен: {}", delivered.error().message));
    }
    if (auto removed = remove_request_if_ours(request, txn_dir); !removed) {
      return fail(removed.error());
    }
  } else {
    auto plan = plan_rollback(txn_dir, data_dir);
    if (!plan) return fail(plan.error());
    if (plan->problem) return aside(fmt::format("{}; {}", *plan->problem, kFilesLeft));
    if (auto rolled_back = apply_rollback(*plan); !rolled_back) return fail(rolled_back.error());
  }
  if (auto dropped = txn_discard(txn_dir, data_dir); !dropped) return fail(dropped.error());
  return TxnSettlement::kSettled;
}

Result<std::uint64_t> recover_all_txns(const fs::path& box, const fs::path& data_dir,
                                       const TxnNoticeSink& notice) {
  const fs::path root = box / kTxnRootName;
  std::uint64_t count = 0;
  if (is_real_folder(root)) {
    auto entries = platform::list_directory(root);
    if (!entries) return fail(entries.error());
    for (const auto& entry : *entries) {
      if (entry.type != platform::EntryType::kDirectory) continue;  // links never followed
      auto settled = recover_txn(root / entry.name, data_dir, notice);
      if (!settled) return fail(settled.error());
      ++count;
    }
    (void)platform::remove_directory(root);  // only goes when empty
  } else if (platform::entry_exists(root)) {
    set_txn_aside(box, root, "это не каталог", notice);
  }
  // Records of folders that are gone: dropped after a crash before their records were, or made
  // by a txn_begin that never created its folder.
  if (auto pruned = edit_registry(data_dir,
                                  [&](Registry& r) {
                                    return std::erase_if(r, [&](const auto& item) {
                                             return !is_real_folder(root / item.first);
                                           }) > 0;
                                  });
      !pruned) {
    return fail(pruned.error());
  }
  return count;
}

}  // namespace qor
