#include "core/txn/txn_folder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/box/log_safe.hpp"
#include "core/txn/txn_internal.hpp"
#include "platform/box_folder.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "shared/base/file_names.hpp"
#include "shared/encoding.hpp"
#include "shared/hash.hpp"
#include "shared/text/rup_compare.hpp"
#include "shared/text_util.hpp"

namespace qor {

namespace fs = std::filesystem;

namespace {

using namespace txn_internal;

constexpr std::string_view kOutsideBox = "Запрос находится вне каталога обмена";
constexpr std::string_view kBadTxnPath = "Некорректный путь журнала запроса";
constexpr Byte kIdSeparator = 0xFF;
// FILES lists one line a data file of the base: a list past this is none the server wrote.
constexpr std::uint64_t kMostListBytes = std::uint64_t{16} << 20;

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

}  // namespace

namespace txn_internal {

// FILES as text; a missing list is empty. Read through the folder held from the box, as it is
// written: a link under the name or on the way is refused, never followed.
Result<std::string> read_list_text(const fs::path& txn_dir) {
  auto folder = hold_txn_folder(txn_dir);
  if (!folder) {
    if (folder.error().kind == ErrorKind::kNotFound) return std::string();
    return fail(folder.error());
  }
  platform::FileInfo info;
  auto bytes = folder->read_regular(kTxnFilesFile, kMostListBytes, info);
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
  auto folder = hold_txn_folder(txn_dir);
  if (!folder) return fail(folder.error());
  return folder->write_fresh(kTxnFilesFile, as_bytes(text));
}

// The number of the next FILES line: past both the list in the box and every registered line,
// so that a list cut short by a client never makes a new copy overwrite a registered one.
std::uint64_t next_line_number(std::size_t listed, const Registry& registry,
                               const fs::path& txn_dir) {
  std::uint64_t next = listed;
  const auto found = registry.folders.find(folder_id(txn_dir));
  if (found != registry.folders.end() && !found->second.copies.empty()) {
    next = std::max(next, found->second.copies.back().index + 1);
  }
  return next;
}

Status remove_tree(const fs::path& base, const fs::path& path) {
  // Through the folders themselves, never by paths a client can swap a link into on the way.
  auto folder = platform::BoxFolder::open_parent_of(base, path);
  if (!folder) return fail(folder.error());
  return folder->remove_tree(platform::path_text(path.filename()));
}

Status unregister_txn(const fs::path& data_dir, const fs::path& txn_dir) {
  // Unregistered first: a crash before the copies go leaves copies that no record names, which
  // prune_kept_copies takes away. The copies go even when the registry cannot be written: the
  // folder is gone or set aside by then, so its record is never acted on again, only pruned.
  const Status edited = unregister_records(data_dir, txn_dir);
  const fs::path kept = kept_copies_dir(data_dir, folder_id(txn_dir));
  if (platform::entry_exists(kept)) {
    if (auto removed = remove_tree(data_dir, kept); !removed && edited) return removed;
  }
  (void)platform::remove_directory(kept.parent_path());  // only goes when empty
  return edited;
}

void prune_kept_copies(const fs::path& data_dir, const Registry& registry) {
  const fs::path root = data_dir / kTxnCopiesDirName;
  if (!is_real_folder(root)) return;
  auto entries = platform::list_directory(root);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (!registry.folders.contains(entry.name)) (void)remove_tree(data_dir, root / entry.name);
  }
  (void)platform::remove_directory(root);  // only goes when empty
}

fs::path registered_request_path(const fs::path& box, const TxnRegistration& registration) {
  if (!registration.exact) return box / platform::native_path(registration.request);
  return request_path_of(box, registration.request);
}

fs::path registered_copy_path(const fs::path& data_dir, const fs::path& txn_dir,
                              const TxnRegistration::Copy& copy) {
  return copy.kept ? kept_copy_path(data_dir, txn_dir, copy.index)
                   : backup_copy_path(txn_dir, copy.index);
}

std::optional<std::string> unsafe_target_reason(const fs::path& data_dir, std::string_view path) {
  const auto refused = [&](std::string_view why) {
    return fmt::format("{}: {} ({})", kUnsafeListPath, log_safe(path), why);
  };
  if (components(path).empty() || has_parent_component(path)) return refused("вне каталога");
  // An absolute target is one this server registered (stored forms and posting programs may
  // write outside the data directory), so it stays allowed, but never through a link.
  const bool absolute = is_absolute_text(path);
  const fs::path named = platform::native_path(path);
  if (absolute && !named.is_absolute()) return refused("путь не от корня");
  fs::path at = absolute ? named.root_path() : data_dir;
  for (const fs::path& part : absolute ? named.relative_path() : named) {
    if (part.empty()) continue;
    at /= part;
    auto info = platform::link_info(at);
    if (!info) {
      if (info.error().kind == ErrorKind::kNotFound) break;  // made anew below here
      return refused(info.error().message);
    }
    if (info->type == platform::EntryType::kSymlink) return refused("на пути ссылка");
  }
  return std::nullopt;
}

std::string valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) utf8_append(utf8_next(text, pos), out);
  return out;
}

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

std::string slashed(std::string text) {
  std::ranges::replace(text, '\\', '/');
  return text;
}

bool is_real_folder(const fs::path& path) {
  auto info = platform::link_info(path);
  return info && info->type == platform::EntryType::kDirectory;
}

Result<fs::path> box_of(const fs::path& txn_dir) {
  const fs::path parent = txn_dir.parent_path();
  if (parent.empty() || parent == txn_dir) return fail(std::string(kBadTxnPath));
  const fs::path box = parent.parent_path();
  if (box.empty() || box == parent) return fail(std::string(kBadTxnPath));
  return box;
}

bool holds_request_of(const fs::path& file, const TxnRegistration& registration,
                      const fs::path& txn_dir) {
  auto content = platform::read_file(file);
  if (!content) return false;
  if (registration.exact) {
    return content->size() == registration.content_size &&
           xxh3_64(*content) == registration.content_hash;
  }
  // An earlier server's folder: its id from the text it registered.
  return txn_folder_id(registration.request, *content) == folder_id(txn_dir);
}

fs::path list_target(const fs::path& data_dir, std::string_view path) {
  return data_dir / platform::native_path(path);
}

std::optional<std::string> unsafe_request_reason(const fs::path& txn_dir,
                                                 const TxnRegistration& registration) {
  auto box = box_of(txn_dir);
  if (!box) return box.error().message;
  // A client may have put a link into the box: the answer must still land inside it.
  if ((!registration.exact && !is_contained_path(registration.request)) ||
      !resolves_inside(registered_request_path(*box, registration).parent_path(), *box)) {
    return fmt::format("запрос {} не в каталоге обмена", log_safe(registration.request));
  }
  return std::nullopt;
}

}  // namespace txn_internal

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

Result<std::string> request_name_bytes(const fs::path& box, const fs::path& request) {
  auto it = request.begin();
  for (const fs::path& part : box) {
    if (part.empty()) continue;  // the trailing separator of "box/"
    if (it == request.end() || *it != part) return fail(std::string(kOutsideBox));
    ++it;
  }
  std::string name;
  for (; it != request.end(); ++it) {
    if (it->empty()) continue;
    const std::string part = platform::path_text(*it);
    if (part == "." || part == ".." || part.find('/') != std::string::npos) {
      return fail(std::string(kOutsideBox));
    }
    if (!name.empty()) name.push_back('/');
    name += part;
  }
  if (name.empty()) return fail(std::string(kOutsideBox));
  // What the registry keeps must find this very file again.
  if (request_path_of(box, name) != request) {
    return fail(fmt::format("имя запроса {} не сохранить в точности", log_safe(name)),
                ErrorKind::kInvalidData);
  }
  return name;
}

fs::path request_path_of(const fs::path& box, std::string_view name) {
  fs::path path = box;
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    path /= fs::path(std::string(name.substr(start, end - start)));
    start = end + 1;
  }
  return path;
}

std::string txn_folder_id(std::string_view name, BytesView content) {
  std::uint64_t h = fnv1a64_update(kFnvOffsetBasis, as_bytes(name));
  h = fnv1a64_update(h, BytesView(&kIdSeparator, 1));
  h = fnv1a64_update(h, content);
  return fmt::format("{:016x}-{:x}", h, content.size());
}

Result<RequestTxn> txn_dir_path(const fs::path& box, const fs::path& request, BytesView content) {
  auto name = request_name_bytes(box, request);
  if (!name) return fail(name.error());
  const std::string id = txn_folder_id(*name, content);
  return RequestTxn{.txn_dir = box / kTxnRootName / id,
                    .request = request,
                    .name = std::move(*name),
                    .content_size = content.size(),
                    .content_hash = xxh3_64(content),
                    .request_file = {}};
}

Status txn_begin(RequestTxn& txn, const fs::path& box, const fs::path& data_dir) {
  auto relative = request_relative_path(box, txn.request);
  if (!relative) return fail(relative.error());
  auto held_box = platform::BoxFolder::open(box, {});
  if (!held_box) return fail(held_box.error());
  // Whatever a client left under the root's name that is no folder (a link among them) goes.
  if (auto there = held_box->info(kTxnRootName);
      there && there->type != platform::EntryType::kDirectory) {
    if (auto removed = held_box->remove(kTxnRootName); !removed) return removed;
  }
  auto root = held_box->make_sub(kTxnRootName);
  if (!root) return fail(root.error());
  const std::string id = folder_id(txn.txn_dir);
  if (root->info(id)) {
    if (auto removed = root->remove_tree(id); !removed) return removed;
  }
  // Copies an earlier folder of this id left (a crash before they went) belong to nobody now.
  if (const fs::path kept = kept_copies_dir(data_dir, id); platform::entry_exists(kept)) {
    if (auto removed = remove_tree(data_dir, kept); !removed) return removed;
  }
  // Registered, and synced, before the folder can hold a copy that recovery would act on.
  if (auto registered = edit_registry(data_dir,
                                      [&](Registry& r) {
                                        r.folders[id] = opened_registration(txn);
                                        return true;
                                      });
      !registered) {
    return registered;
  }
  auto folder = root->make_sub(id);
  if (!folder) return fail(folder.error());
  txn.made = folder->id();
  if (auto written = folder->write_fresh(kTxnRequestFile, as_bytes(*relative)); !written) {
    return written;
  }
  return folder->write_fresh(kTxnStateFile, as_bytes(kTxnPending));
}

Result<platform::BoxFolder> hold_txn_folder(const fs::path& txn_dir) {
  auto box = box_of(txn_dir);
  if (!box) return fail(box.error());
  const std::string parts[] = {std::string(kTxnRootName), folder_id(txn_dir)};
  return platform::BoxFolder::open(*box, parts);
}

Result<platform::BoxFolder> hold_txn_folder(const RequestTxn& txn) {
  auto folder = hold_txn_folder(txn.txn_dir);
  if (!folder) return folder;
  if (txn.made.known() && folder->id() != txn.made) {
    return fail(fmt::format("каталог {} подменён", platform::path_text(txn.txn_dir)),
                ErrorKind::kNotFound);
  }
  return folder;
}

Status TxnOpening::open() {
  if (opened_) return {};
  if (failure_) return fail(*failure_);
  Status begun = txn_begin(txn_, box_, data_dir_);
  if (begun) {
    auto holding = hold_txn_folder(txn_);
    if (holding) {
      held_ = std::move(*holding);
      opened_ = true;
      return {};
    }
    begun = fail(holding.error());
  }
  failure_ = begun.error();
  return begun;
}

Result<platform::BoxFolder> TxnOpening::hold() {
  if (auto opening = open(); !opening) return fail(opening.error());
  return hold_txn_folder(txn_);
}

bool txn_is_committed(const fs::path& txn_dir) {
  auto bytes = platform::read_file(txn_dir / kTxnStateFile);
  return bytes && is_valid_utf8(as_chars(*bytes)) && trim_white(as_chars(*bytes)) == kTxnCommitted;
}

bool txn_is_committed(const RequestTxn& txn) { return txn_is_committed(txn.txn_dir); }

bool is_state_file(std::string_view file_name) {
  return eq_ignore_case(file_name, kAccountExportFile) ||
         eq_ignore_case(file_name, kFactsExportFile) || eq_ignore_case(file_name, kExtraExportFile);
}

fs::path backup_copy_path(const fs::path& txn_dir, std::uint64_t index) {
  return txn_dir / kTxnBackupFolder / fmt::format("{:08}", index);
}

fs::path kept_copy_path(const fs::path& data_dir, const fs::path& txn_dir, std::uint64_t index) {
  return kept_copies_dir(data_dir, folder_id(txn_dir)) / fmt::format("{:08}", index);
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
  const fs::path page = kept_copy_path(data_dir, txn_dir, index);
  Status added = platform::create_directories(page.parent_path());
  if (added) added = append_list_line(txn_dir, std::move(*text), fmt::format("P {}", key));
  if (!added) {
    unregister_copy(data_dir, txn_dir, index);
    return fail(added.error());
  }
  return page;
}

Status drop_txn_dir(const fs::path& txn_dir) {
  if (platform::entry_exists(txn_dir)) {
    auto box = box_of(txn_dir);
    if (!box) return fail(box.error());
    if (auto removed = remove_tree(*box, txn_dir); !removed) return removed;
  }
  (void)platform::remove_directory(txn_dir.parent_path());  // only goes when empty
  return {};
}

Status txn_discard(const fs::path& txn_dir, const fs::path& data_dir) {
  if (auto dropped = drop_txn_dir(txn_dir); !dropped) return dropped;
  return unregister_txn(data_dir, txn_dir);
}

namespace {

// The temporary sibling of `target`, with whatever a client left under its name taken away.
Result<fs::path> cleared_temp(const fs::path& target) {
  fs::path tmp = platform::temp_sibling(target);
  // Never write through whatever a client left under the temporary name (a link included), and
  // let no folder a client made there keep the server from its own file.
  if (platform::entry_exists(tmp)) {
    if (auto removed = remove_tree(target.parent_path(), tmp); !removed)
      return fail(removed.error());
  }
  return tmp;
}

}  // namespace

Status write_via_tmp(const fs::path& target, BytesView bytes) {
  auto tmp = cleared_temp(target);
  if (!tmp) return fail(tmp.error());
  if (auto written = platform::write_file(*tmp, bytes); !written) return written;
  return platform::rename(*tmp, target);
}

Status write_synced_via_tmp(const fs::path& target, BytesView bytes) {
  auto tmp = cleared_temp(target);
  if (!tmp) return fail(tmp.error());
  return platform::replace_file(target, bytes, *tmp);
}

void set_txn_aside(const fs::path& box, const fs::path& txn_dir, std::string_view reason,
                   const Notices& notice) {
  const auto report = [&notice](std::string text) {
    if (notice) notice(text);
  };
  // Moved and removed through the folders held from the box: a link a client put for the root
  // or the folder is moved or removed as a link, and what it leads to is never touched.
  const std::string name = platform::path_text(txn_dir.filename());
  auto root = platform::BoxFolder::open_parent_of(box, txn_dir);
  Status moved = root ? Status{} : Status(fail(root.error()));
  std::string aside_name;
  if (moved) {
    auto held_box = platform::BoxFolder::open(box, {});
    auto aside_root = held_box ? held_box->make_sub(kTxnSetAsideRootName)
                               : Result<platform::BoxFolder>(fail(held_box.error()));
    if (!aside_root) moved = fail(aside_root.error());
    if (moved) {
      aside_name = name;
      for (int n = 1; aside_root->info(aside_name); ++n) aside_name = fmt::format("{}.{}", name, n);
      moved = root->rename_to(name, *aside_root, aside_name);
    }
  }
  const fs::path aside = box / kTxnSetAsideRootName / aside_name;
  if (moved) {
    report(fmt::format("Транзакция запроса {} не разобрана ({}) и отложена в {}",
                       platform::path_text(txn_dir), reason, platform::path_text(aside)));
    return;
  }
  if (auto removed = root ? root->remove_tree(name) : Status(fail(root.error())); removed) {
    report(fmt::format("Транзакция запроса {} не разобрана ({}) и удалена: отложить не удалось: {}",
                       platform::path_text(txn_dir), reason, moved.error().message));
    return;
  } else {
    report(fmt::format(
        "Транзакция запроса {} не разобрана ({}); отложить не удалось: {}; "
        "удалить не удалось: {}",
        platform::path_text(txn_dir), reason, moved.error().message, removed.error().message));
  }
}

void set_txn_aside_for(const fs::path& data_dir, const fs::path& txn_dir, std::string_view reason,
                       const Notices& notice) {
  if (auto box = box_of(txn_dir)) {
    set_txn_aside(*box, txn_dir, reason, notice);
  } else if (notice) {
    notice(fmt::format("Транзакция запроса {} не разобрана ({})", platform::path_text(txn_dir),
                       reason));
  }
  // Never honoured again, wherever the folder went.
  (void)unregister_txn(data_dir, txn_dir);
}

}  // namespace qor
