// Win32 implementation of platform/dir_watch.hpp with ReadDirectoryChangesW: one overlapped read
// on the root's handle, recursive, so folders made later are covered at once. The file system
// keeps what changes between two reads (in a buffer the size of the first read), so nothing is
// lost while none is armed; what it could not keep ends the read with ERROR_NOTIFY_ENUM_DIR or an
// empty result, and every reader then cannot tell, as after a lost inotify queue. Writers are not
// followed: the open that reads a request shuts them out.
//
// The names come relative to the root in UTF-16, with the name the change was made through: a
// short (8.3) name or another letter case may stand for the file's own name. A reader's take
// looks each one up in its folder and hands over the names the folders hold, joined to the root
// as the walk joins what it lists, so that both name one request alike. A folder that comes into
// the tree (made, or moved in with what it holds) is looked through for the followed files
// already in it, which made no change of their own; past kMostComeIn entries the readers walk.
// Both hold the folders they pass through as the box's other users do (platform/box_folder.hpp:
// every component opened as itself from the root, a reparse point refused, its own long name
// checked, none renamed or replaced while held), so that what a name leads to is looked up only
// in folders of the tree: a junction swapped in on the way leads nowhere. The recursive read
// itself watches the root's own tree, which no junction extends.
//
// The root is watched through its handle: one removed (its deletion waits on the handle) or
// replaced is let go at once, and watched again once a folder is back under its name; what came
// meanwhile was never told.
//
// Wine's recursive read sees no folder that was in the tree before it, nor what a folder moved
// in holds, and tells the changes in a renamed folder under its old name. Under wine the names
// are told only while the tree holds no folder the watch did not see made; once one is there
// every take cannot tell, so that a change is walked to, never missed.
#include "platform/dir_watch.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/box_folder.hpp"
#include "platform/dir_reader.hpp"
#include "platform/time.hpp"
#include "platform/win32/text.hpp"

namespace qor::platform {
namespace {

using win32::Handle;

constexpr DWORD kWhat = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                        FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
// The most one read may take where the box is another machine's share.
constexpr DWORD kReadBytes = 64 * 1024;
// Reads taken in by one look: what a storm leaves is for the next look.
constexpr int kMostReadsALook = 16;
// Entries of a folder that came into the tree looked through for followed files.
constexpr std::size_t kMostComeIn = 1024;

bool under_wine() {
  static const bool wine = [] {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

std::wstring child_of(std::wstring folder, std::wstring_view name) {
  if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
  folder += name;
  return folder;
}

std::wstring_view leaf_of(std::wstring_view name) {
  const std::size_t at = name.rfind(L'\\');
  return at == std::wstring_view::npos ? name : name.substr(at + 1);
}

bool says_folder(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A folder the walks enter: a linked one they never do.
bool says_walked_folder(DWORD attributes) {
  return says_folder(attributes) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Calls `each` with the entries of `folder` (without "." and "..") while it returns true.
template <class Each>
void for_entries(const std::wstring& folder, Each each) {
  WIN32_FIND_DATAW data{};
  const HANDLE find = ::FindFirstFileExW(child_of(folder, L"*").c_str(), FindExInfoBasic, &data,
                                         FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    if (!each(name, data.dwFileAttributes)) break;
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
}

}  // namespace

struct DirWatch::State {
  struct Identity {
    DWORD volume = 0;
    DWORD high = 0;
    DWORD low = 0;
    bool operator==(const Identity&) const = default;
  };
  static bool identity_of(HANDLE handle, Identity& id) {
    BY_HANDLE_FILE_INFORMATION data{};
    if (!::GetFileInformationByHandle(handle, &data)) return false;
    id = Identity{data.dwVolumeSerialNumber, data.nFileIndexHigh, data.nFileIndexLow};
    return true;
  }

  Path root_path;
  std::wstring root;
  Handle dir;
  Handle done;  // set when the read ends
  OVERLAPPED overlapped{};
  bool reading = false;
  Identity root_id;
  std::vector<DWORD> buffer = std::vector<DWORD>(kReadBytes / sizeof(DWORD));
  FollowedName follow;
  const bool wine = under_wine();
  bool blind = false;  // wine: a folder is in the tree whose changes it may not tell right
  bool changed_since_wait = false;
  // Per reader: the names (relative to the root, as told) of followed files with a change since
  // its last take; `lost` when some may be missing.
  struct Cursor {
    std::unordered_set<std::wstring> touched;
    bool lost = true;
  };
  std::vector<Cursor> readers;

  ~State() { let_go(); }

  bool watching() const { return dir.valid(); }

  void watch() {
    dir = Handle(::CreateFileW(root.c_str(), FILE_LIST_DIRECTORY, win32::kShareAll, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                               nullptr));
    if (!dir.valid()) return;
    if (!done.valid()) done = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!done.valid() || !identity_of(dir.get(), root_id) || !arm()) {
      let_go();
      return;
    }
    if (wine) {
      blind = false;
      for_entries(root, [&](std::wstring_view, DWORD attributes) {
        blind = says_folder(attributes);
        return !blind;
      });
    }
  }

  bool arm() {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = done.get();
    ::ResetEvent(done.get());
    reading = ::ReadDirectoryChangesW(dir.get(), buffer.data(), kReadBytes, TRUE, kWhat, nullptr,
                                      &overlapped, nullptr) != 0;
    return reading;
  }

  void let_go() {
    if (reading) {
      // The read writes into the buffer until it ends: it is waited for before anything goes.
      ::CancelIoEx(dir.get(), &overlapped);
      DWORD got = 0;
      ::GetOverlappedResult(dir.get(), &overlapped, &got, TRUE);
      reading = false;
    }
    dir.close();
  }

  // A root let go is watched again once a folder is back under its name.
  void watch_again() {
    if (watching()) return;
    watch();
    if (watching()) lose_all();
  }

  // Whether the folder under the root's name is still the watched one.
  bool root_in_place() const {
    const Handle now(::CreateFileW(root.c_str(), FILE_READ_ATTRIBUTES, win32::kShareAll, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    Identity id;
    return now.valid() && identity_of(now.get(), id) && id == root_id;
  }

  void lose_all() {
    for (Cursor& reader : readers) {
      reader.touched.clear();
      reader.lost = true;
    }
  }

  void touch(std::wstring_view name) {
    for (Cursor& reader : readers) {
      if (reader.lost) continue;
      std::wstring key(name);
      if (reader.touched.size() >= kMaxFollowed && !reader.touched.contains(key)) {
        reader.touched.clear();
        reader.lost = true;
        continue;
      }
      reader.touched.insert(std::move(key));
    }
  }

  bool follows(std::wstring_view leaf) const { return follow && follow(win32::wide_to_utf8(leaf)); }
  // A short name hides the file's own, which may be a followed one (".IN" is "IN~1"): the take
  // decides on the name its folder holds.
  bool may_follow(std::wstring_view leaf) const {
    return follow &&
           ((leaf.size() <= 12 && leaf.find(L'~') != std::wstring_view::npos) || follows(leaf));
  }

  // The entry `told` of the held folder by the name the folder holds; none when it holds none.
  static std::optional<std::wstring> stored_name(const BoxFolder& folder, std::wstring_view told) {
    // A name with wildcards would find another entry.
    if (told.empty() || told.find_first_of(L"*?<>\"") != std::wstring_view::npos) return {};
    WIN32_FIND_DATAW data{};
    const HANDLE find =
        ::FindFirstFileExW(child_of(win32::wide_path(folder.path()), told).c_str(), FindExInfoBasic,
                           &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return {};
    ::FindClose(find);
    return std::wstring(data.cFileName);
  }

  // The folder told by `name` (relative to the root, as told) held from the root, each
  // component by the name its folder holds; none when one is no folder of its own.
  std::optional<BoxFolder> hold(std::wstring_view name) const {
    auto top = BoxFolder::open(root_path, {});
    if (!top) return {};
    std::optional<BoxFolder> folder(std::move(*top));
    for (std::size_t start = 0; start < name.size();) {
      const std::size_t end = std::min(name.find(L'\\', start), name.size());
      const auto stored = stored_name(*folder, name.substr(start, end - start));
      if (!stored) return {};
      auto sub = folder->sub(win32::wide_to_utf8(*stored));
      if (!sub) return {};
      folder.emplace(std::move(*sub));
      start = end + 1;
    }
    return folder;
  }

  // A folder that came into the tree: its followed files made no change of their own. Each
  // folder below it is held from the one holding it and read through it.
  void come_in(std::wstring_view name) {
    struct Level {
      BoxFolder folder;
      std::wstring told;  // relative to the root, as the readers are told
    };
    std::vector<Level> folders;
    if (auto top = hold(name)) folders.push_back(Level{std::move(*top), std::wstring(name)});
    std::size_t seen = 0;
    std::vector<DirEntry> entries;
    while (!folders.empty()) {
      Level level = std::move(folders.back());
      folders.pop_back();
      auto reader = DirReader::open(level.folder);
      if (!reader) continue;  // gone meanwhile
      for (bool more = true; more;) {
        entries.clear();
        auto read = reader->read(kMostComeIn, entries);
        more = read && *read;
        for (const DirEntry& entry : entries) {
          if (++seen > kMostComeIn) {
            lose_all();  // the walk finds them
            return;
          }
          std::wstring inner = child_of(level.told, win32::utf8_to_wide(entry.name));
          if (entry.type == EntryType::kDirectory) {
            if (auto sub = level.folder.sub(entry.name)) {
              folders.push_back(Level{std::move(*sub), std::move(inner)});
            }
          } else if (entry.type == EntryType::kFile && follow && follow(entry.name)) {
            touch(inner);
          }
        }
      }
    }
  }

  void note(DWORD action, std::wstring_view name) {
    if (name.empty()) return;
    if (wine && name.find(L'\\') != std::wstring_view::npos) blind = true;
    switch (action) {
      case FILE_ACTION_ADDED:
      case FILE_ACTION_RENAMED_NEW_NAME: {
        const DWORD attributes = ::GetFileAttributesW(child_of(root, name).c_str());
        if (says_folder(attributes)) {
          if (wine) {
            blind = true;
          } else if (says_walked_folder(attributes)) {
            come_in(name);
          }
          return;
        }
        break;
      }
      case FILE_ACTION_MODIFIED:
        break;
      default:
        return;  // removed or renamed away: a file gone is no request to take
    }
    if (may_follow(leaf_of(name))) touch(name);
  }

  // The records of a read that ended with `got` bytes.
  void take_in(DWORD got) {
    const auto* bytes = reinterpret_cast<const std::byte*>(buffer.data());
    constexpr std::size_t kHead = offsetof(FILE_NOTIFY_INFORMATION, FileName);
    for (std::size_t at = 0;;) {
      FILE_NOTIFY_INFORMATION head;
      if (at + kHead > got) break;
      std::memcpy(&head, bytes + at, kHead);
      if (at + kHead + head.FileNameLength > got) {
        lose_all();  // a record cut short: what it named is unknown
        break;
      }
      note(head.Action, std::wstring_view(reinterpret_cast<const wchar_t*>(bytes + at + kHead),
                                          head.FileNameLength / sizeof(wchar_t)));
      if (head.NextEntryOffset == 0) break;
      at += head.NextEntryOffset;
    }
  }

  // Takes in the reads that ended, without waiting; true when one did.
  bool drain() {
    bool changed = false;
    for (int n = 0; n < kMostReadsALook && reading; ++n) {
      DWORD got = 0;
      if (::GetOverlappedResult(dir.get(), &overlapped, &got, FALSE)) {
        reading = false;
        changed = true;
        if (got == 0) {
          lose_all();  // more changed than the buffer kept
        } else {
          take_in(got);
        }
      } else {
        const DWORD error = ::GetLastError();
        if (error == ERROR_IO_INCOMPLETE) break;
        reading = false;
        changed = true;
        lose_all();
        // Anything but a full buffer: the handle watches nothing any more.
        if (error != ERROR_NOTIFY_ENUM_DIR) {
          let_go();
          break;
        }
      }
      if (!root_in_place() || !arm()) {
        let_go();
        lose_all();
        break;
      }
    }
    if (changed) changed_since_wait = true;
    return changed;
  }

  // The names the folders hold for what the reader was told, joined to the root one component
  // at a time, each folder on the way held from the one before it; a file behind a component
  // that is no folder of its own (a reparse point, gone) is no request, a name that cannot be
  // looked up stays as told (the reader finds it gone), and a folder is no file to take.
  std::vector<Path> named(const std::unordered_set<std::wstring>& touched) const {
    struct Folder {
      std::optional<BoxFolder> held;  // none: no folder of the tree is there
      Path path;
    };
    if (touched.empty()) return {};
    std::map<std::wstring, Folder, std::less<>> folders;
    {
      Folder top{std::nullopt, root_path};
      if (auto held = BoxFolder::open(root_path, {})) top.held.emplace(std::move(*held));
      folders.emplace(std::wstring(), std::move(top));
    }
    std::vector<Path> files;
    files.reserve(touched.size());
    for (const std::wstring& name : touched) {
      const Folder* folder = &folders.begin()->second;
      for (std::size_t start = 0; start <= name.size() && folder->held;) {
        const std::size_t end = std::min(name.find(L'\\', start), name.size());
        const std::wstring_view told(name.data() + start, end - start);
        const std::wstring_view prefix(name.data(), end);
        start = end + 1;
        if (end < name.size()) {
          if (const auto known = folders.find(prefix); known != folders.end()) {
            folder = &known->second;
            continue;
          }
        }
        WIN32_FIND_DATAW data{};
        std::wstring stored(told);
        bool file = true;
        // A name with wildcards would find another entry.
        if (told.find_first_of(L"*?<>\"") == std::wstring_view::npos) {
          const HANDLE find =
              ::FindFirstFileExW(child_of(win32::wide_path(folder->held->path()), told).c_str(),
                                 FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
          if (find != INVALID_HANDLE_VALUE) {
            ::FindClose(find);
            stored = data.cFileName;
            file = !says_folder(data.dwFileAttributes);
          }
        }
        Path path = folder->path / win32::path_of_wide(stored);
        if (end == name.size()) {
          if (file && follows(stored)) files.push_back(std::move(path));
          break;
        }
        auto sub = folder->held->sub(win32::wide_to_utf8(stored));
        Folder next{sub ? std::optional<BoxFolder>(std::move(*sub)) : std::nullopt,
                    std::move(path)};
        folder = &folders.emplace(std::wstring(prefix), std::move(next)).first->second;
      }
    }
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
  }
};

DirWatch::DirWatch() = default;
DirWatch::~DirWatch() = default;
DirWatch::DirWatch(DirWatch&&) noexcept = default;
DirWatch& DirWatch::operator=(DirWatch&&) noexcept = default;

// One recursive read watches the whole tree: no folder below the root is opened for it, so none
// deeper than `depth` costs anything.
Status DirWatch::open(const Path& dir, FollowedName follow, int) {
  state_.reset();
  auto state = std::make_unique<State>();
  state->root_path = dir;
  state->root = win32::wide_path(dir);
  state->follow = std::move(follow);
  state->readers.resize(readers_);
  state->watch();
  if (!state->watching()) return win32::fail_last("не удалось следить за каталогом", dir);
  state_ = std::move(state);
  return {};
}

bool DirWatch::wait(std::chrono::milliseconds longest) {
  const std::int64_t ms = longest.count() < 0 ? 0 : longest.count();
  if (state_) state_->watch_again();
  if (!state_ || !state_->watching()) {
    sleep_ms(ms);
    return false;
  }
  if (state_->drain() || state_->changed_since_wait) {
    state_->changed_since_wait = false;
    return true;
  }
  const std::int64_t deadline = monotonic_ns() + ms * 1'000'000;
  for (;;) {
    const std::int64_t left_ns = deadline - monotonic_ns();
    if (left_ns <= 0) return false;
    if (!state_->watching()) {
      sleep_ms(left_ns / 1'000'000);
      return false;
    }
    // Rounded up, so that a wait never ends before its time without a change.
    const auto left_ms =
        static_cast<DWORD>(std::min<std::int64_t>((left_ns + 999'999) / 1'000'000, 0x7FFFFFFF));
    const DWORD waited = ::WaitForSingleObject(state_->done.get(), left_ms);
    if (waited == WAIT_FAILED) {
      sleep_ms(left_ns / 1'000'000);
      return false;
    }
    if (waited == WAIT_OBJECT_0 && state_->drain()) {
      state_->changed_since_wait = false;
      return true;
    }
  }
}

WriterLook DirWatch::writer_state(const Path&) { return {}; }

DirWatch::Reader DirWatch::add_reader() {
  if (state_) state_->readers.emplace_back();
  return readers_++;
}

DirWatch::Changes DirWatch::take_changes(Reader reader) {
  if (!state_ || reader >= state_->readers.size()) return {};
  State& state = *state_;
  state.watch_again();
  state.drain();
  // A root removed or replaced whose handle saw nothing of it (a removal that left no name
  // behind): nothing under the name was watched since.
  if (state.watching() && !state.root_in_place()) {
    state.let_go();
    state.lose_all();
    state.watch_again();
  }
  State::Cursor& cursor = state.readers[reader];
  Changes changes{.known = !cursor.lost && state.watching() && !state.blind, .files = {}};
  if (changes.known) changes.files = state.named(cursor.touched);
  cursor.touched.clear();
  cursor.lost = !state.watching();
  return changes;
}

}  // namespace qor::platform
