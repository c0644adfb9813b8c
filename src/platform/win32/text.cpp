// Win32 texts, paths, errors and whole transfers of the layer (see text.hpp).
#include "platform/win32/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace qor::platform::win32 {
namespace {

// Largest piece of one ReadFile or WriteFile call.
constexpr std::size_t kChunk = 1u << 30;

// Only measures: with no output buffer the call gives the length needed, or 0 on a malformed
// sequence. It also gives 0 for a zero length, hence the separate test for empty text.
bool valid_utf8(std::string_view text) {
  return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                               static_cast<int>(text.size()), nullptr, 0) > 0 ||
         text.empty();
}

// Splits the offset into the two 32-bit halves Windows takes: 0x100000005 becomes Offset 5 and
// OffsetHigh 1.
OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED overlapped{};
  overlapped.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return overlapped;
}

}  // namespace

// One call measures, the second fills. The length is passed explicitly, so the text needs no
// terminator and none is counted. With flags 0 malformed bytes become U+FFFD instead of failing,
// which is why path_text() checks with valid_utf8() first.
std::wstring utf8_to_wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int needed = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(needed, 0)), L'\0');
  if (needed > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), needed);
  return wide;
}

std::string wide_to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int needed =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(std::max(needed, 0)), '\0');
  if (needed > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), needed, nullptr, nullptr);
  }
  return narrow;
}

// Undoes the byte-by-byte widening. Units C3 A9 narrow to two bytes that are valid UTF-8 and are
// returned as they are; a lone unit E9 narrows to a byte that is not, so the path is taken as real
// UTF-16 and converted, which gives C3 A9 as well.
std::string path_text(const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  if (std::all_of(native.begin(), native.end(), [](wchar_t c) { return c <= 0xFF; })) {
    std::string bytes(native.size(), '\0');
    std::transform(native.begin(), native.end(), bytes.begin(),
                   [](wchar_t c) { return static_cast<char>(c); });
    if (valid_utf8(bytes)) return bytes;
  }
  return wide_to_utf8(native);
}

std::wstring wide_path(const std::filesystem::path& path) {
  std::wstring wide = utf8_to_wide(path_text(path));
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  return wide;
}

std::filesystem::path path_of_wide(std::wstring_view text) {
  return std::filesystem::path(wide_to_utf8(text));
}

std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the pointer
  // argument, hence the cast; LocalFree must release it.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) text = wide_to_utf8(std::wstring_view(buffer, length));
  if (buffer != nullptr) ::LocalFree(buffer);
  // System messages end in a full stop and a line break, which would break up the longer message
  // the text is put into.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = fmt::format("ошибка Windows {}", code);
  return text;
}

// Decides the kind callers branch on: a missing folder, a malformed name and an unreachable
// network path count as not found, just like a missing file.
ErrorKind kind_of(DWORD code) {
  if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) {
    return ErrorKind::kNoRoom;
  }
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
                 code == ERROR_INVALID_NAME || code == ERROR_BAD_NETPATH
             ? ErrorKind::kNotFound
             : ErrorKind::kIo;
}

std::unexpected<Error> fail_code(std::string_view what, const std::filesystem::path& path,
                                 DWORD code) {
  return fail(fmt::format("{} {}: {}", what, path_text(path), error_text(code)), kind_of(code));
}

HANDLE open_shared(const std::filesystem::path& path, DWORD access, DWORD disposition,
                   DWORD flags) {
  return ::CreateFileW(wide_path(path).c_str(), access, kShareAll, nullptr, disposition, flags,
                       nullptr);
}

DWORD write_all(HANDLE handle, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    // WriteFile takes a 32-bit count, so larger buffers go in pieces: 2.5 GiB takes at least three
    // calls.
    const DWORD piece = static_cast<DWORD>(std::min(size - done, kChunk));
    DWORD written = 0;
    if (!::WriteFile(handle, p + done, piece, &written, nullptr)) return ::GetLastError();
    // A write that succeeds with no bytes would otherwise repeat forever.
    if (written == 0) return ERROR_WRITE_FAULT;
    done += written;
  }
  return 0;
}

DWORD write_all_at(HANDLE handle, std::uint64_t offset, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const DWORD piece = static_cast<DWORD>(std::min(size - done, kChunk));
    // Made anew each round, since every piece starts where the last one ended.
    OVERLAPPED overlapped = at_offset(offset + done);
    DWORD written = 0;
    if (!::WriteFile(handle, p + done, piece, &written, &overlapped)) return ::GetLastError();
    if (written == 0) return ERROR_WRITE_FAULT;
    done += written;
  }
  return 0;
}

// Example: 20 bytes asked at offset 4 of a 10-byte file. The first call brings 6, the next starts
// at 10 and meets the end, so the result is 0 with `done` 6. After an error `done` still counts
// the pieces read before it.
DWORD read_at(HANDLE handle, std::uint64_t offset, void* data, std::size_t size,
              std::size_t& done) {
  auto* p = static_cast<char*>(data);
  done = 0;
  while (done < size) {
    const DWORD piece = static_cast<DWORD>(std::min(size - done, kChunk));
    OVERLAPPED overlapped = at_offset(offset + done);
    DWORD got = 0;
    if (!::ReadFile(handle, p + done, piece, &got, &overlapped)) {
      const DWORD code = ::GetLastError();
      // With an OVERLAPPED offset, reading at the end fails with this code instead of succeeding
      // with 0 bytes; both count as the end.
      if (code == ERROR_HANDLE_EOF) break;
      return code;
    }
    if (got == 0) break;
    done += got;
  }
  return 0;
}

std::optional<std::string> held_name(HANDLE handle) {
  std::wstring buffer(512, L'\0');
  // A result not below the buffer size is the room needed, so the second try uses a buffer that
  // large. If the name has outgrown that too, none is given.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD n =
        ::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      // Keeps what follows the last separator: \logs\a.txt gives a.txt.
      const std::size_t cut = buffer.find_last_of(L"\\/");
      return wide_to_utf8(cut == std::wstring::npos ? buffer : buffer.substr(cut + 1));
    }
    buffer.resize(n + 1);
  }
  return std::nullopt;
}

}  // namespace qor::platform::win32
