// Win32 implementation of platform/file_patch.hpp.
#include "platform/file_patch.hpp"

#include "platform/win32/open_file.hpp"
#include "platform/win32/text.hpp"

namespace qor::platform {

// Changes the file in place: pieces are written in the order given, so where two overlap the later
// one wins, and a failure midway leaves the earlier pieces written.
Status patch_file(const std::filesystem::path& path, std::span<const FilePatch> pieces,
                  std::optional<std::uint64_t> max_size) {
  auto opened = win32::open_regular(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING,
                                    win32::AtLink::kRefuse);
  if (!opened) return fail(std::move(opened.error()));
  win32::Handle handle = std::move(*opened);
  for (const FilePatch& piece : pieces) {
    const DWORD e =
        win32::write_all_at(handle.get(), piece.offset, piece.data.data(), piece.data.size());
    if (e != 0) return win32::fail_code("не удалось записать файл", path, e);
  }
  // The size is read after the writes, so growth caused by a piece is cut too.
  if (max_size) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle.get(), &size)) {
      return win32::fail_last("не удалось получить сведения о файле", path);
    }
    // Only ever shrinks: with a maximum of 100, 150 bytes become 100 and 80 stay 80. SetEndOfFile
    // cuts at the file pointer, hence the seek first.
    if (static_cast<std::uint64_t>(size.QuadPart) > *max_size) {
      LARGE_INTEGER end{};
      end.QuadPart = static_cast<LONGLONG>(*max_size);
      if (!::SetFilePointerEx(handle.get(), end, nullptr, FILE_BEGIN) ||
          !::SetEndOfFile(handle.get())) {
        return win32::fail_last("не удалось обрезать файл", path);
      }
    }
  }
  // Flushed after the cut, so the new length is covered as well as the data.
  if (!::FlushFileBuffers(handle.get())) {
    return win32::fail_last("не удалось сбросить на диск файл", path);
  }
  if (const DWORD e = handle.close(); e != 0) {
    return win32::fail_code("не удалось закрыть файл", path, e);
  }
  return {};
}

}  // namespace qor::platform
