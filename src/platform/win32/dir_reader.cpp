// Win32 implementation of platform/dir_reader.hpp: a find handle held between the reads. A
// sub-folder is opened by its path; the walk has seen it as a folder, not a reparse point.
#include "platform/dir_reader.hpp"

#include <string>

#include "platform/win32/text.hpp"

namespace qor::platform {
namespace {

EntryType type_of_find(const WIN32_FIND_DATAW& data) {
  const DWORD attributes = data.dwFileAttributes;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      IsReparseTagNameSurrogate(data.dwReserved0)) {
    return EntryType::kSymlink;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryType::kDirectory;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryType::kOther;
  return EntryType::kFile;
}

}  // namespace

struct DirReader::State {
  HANDLE find = INVALID_HANDLE_VALUE;
  Path path;
  WIN32_FIND_DATAW data{};
  bool have = false;  // `data` holds an entry not given yet
  bool done = false;
  ~State() {
    if (find != INVALID_HANDLE_VALUE) ::FindClose(find);
  }
};

DirReader::DirReader() = default;
DirReader::~DirReader() = default;
DirReader::DirReader(DirReader&&) noexcept = default;
DirReader& DirReader::operator=(DirReader&&) noexcept = default;

Result<DirReader> DirReader::open(const Path& folder) {
  DirReader reader;
  reader.state_ = std::make_unique<State>();
  State& state = *reader.state_;
  state.path = folder;
  std::wstring pattern = win32::wide_path(folder);
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  state.find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &state.data,
                                  FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (state.find == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    // A drive root has no "." entry: nothing found there is an empty folder.
    if (e == ERROR_FILE_NOT_FOUND) {
      state.done = true;
      return reader;
    }
    return win32::fail_code("не удалось прочитать каталог", folder, e);
  }
  state.have = true;
  return reader;
}

Result<DirReader> DirReader::open(const BoxFolder& folder) {
  // Its components are held, so that its path leads to it while it is read.
  return open(folder.path());
}

Result<DirReader> DirReader::open_child(std::string_view, const Path& path) const {
  return open(path);
}

Result<bool> DirReader::read(std::size_t most, std::vector<DirEntry>& out) {
  if (!state_ || state_->done) return false;
  State& state = *state_;
  for (std::size_t n = 0; n < most;) {
    if (!state.have) {
      if (!::FindNextFileW(state.find, &state.data)) {
        const DWORD e = ::GetLastError();
        state.done = true;
        if (e != ERROR_NO_MORE_FILES) {
          return win32::fail_code("не удалось прочитать каталог", state.path, e);
        }
        return false;
      }
    }
    state.have = false;
    const std::wstring_view name = state.data.cFileName;
    if (name == L"." || name == L"..") continue;
    out.push_back(DirEntry{win32::wide_to_utf8(name), type_of_find(state.data)});
    ++n;
  }
  return true;
}

std::optional<FolderStamp> DirReader::stamp() const { return std::nullopt; }

}  // namespace qor::platform
