// Win32 implementation of platform/random_file.hpp. The object keeps a C runtime descriptor made
// from the file's handle (_open_osfhandle), so the header stays the same on every system; reads
// and writes go to the handle with their offset in an OVERLAPPED record.
#include "platform/random_file.hpp"

#include <fcntl.h>
#include <io.h>

#include "platform/win32/open_file.hpp"
#include "platform/win32/text.hpp"

namespace qor::platform {

// Gives a bare descriptor that the caller then owns. Until the last step the handle belongs to a
// win32::Handle, so each failure on the way closes it.
Result<int> RandomAccessFile::open_descriptor(const std::filesystem::path& path, Opening how) {
  const DWORD access = how == Opening::kRead || how == Opening::kReadFollowing
                           ? GENERIC_READ
                           : GENERIC_READ | GENERIC_WRITE;
  // The lambda lets each opening pick its own call and still fill one result. kCreateNew breaks
  // out of the switch to the create_new() below it, the only case that first removes what holds
  // the name.
  Result<win32::Handle> opened = [&] {
    switch (how) {
      case Opening::kRead:
      case Opening::kReadWrite:
        return win32::open_regular(path, access, OPEN_EXISTING, win32::AtLink::kRefuse);
      case Opening::kReadFollowing:
        return win32::open_regular(path, access, OPEN_EXISTING, win32::AtLink::kFollow);
      case Opening::kOpenOrCreate:
        return win32::open_regular(path, access, OPEN_ALWAYS, win32::AtLink::kRefuse);
      case Opening::kCreateNew:
        break;
    }
    return win32::create_new(path, access);
  }();
  if (!opened) return fail(std::move(opened.error()));
  win32::Handle handle = std::move(*opened);
  // On success the descriptor takes the handle over; on failure it stays with `handle`, which
  // closes it. The runtime reports through errno, not GetLastError(), so a fixed code is passed
  // on.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_BINARY);
  if (fd < 0) return win32::fail_code("не удалось открыть файл", path, ERROR_TOO_MANY_OPEN_FILES);
  // Without this the destructor would close the handle under the descriptor just made.
  handle.release();  // the descriptor owns it now
  return fd;
}

// Fewer bytes than asked for, even 0 at the end of the file, are a success: the caller must look
// at the count.
Result<std::size_t> RandomAccessFile::read_at(std::uint64_t offset, std::span<Byte> buf) const {
  std::size_t done = 0;
  if (const DWORD e =
          win32::read_at(win32::handle_of(fd_.get()), offset, buf.data(), buf.size(), done);
      e != 0) {
    return win32::fail_code("не удалось прочитать файл", path_, e);
  }
  return done;
}

// ERROR_WRITE_FAULT is also what write_all_at() gives when a write takes no bytes, so it is told
// apart before the system's other codes.
Status RandomAccessFile::write_at(std::uint64_t offset, BytesView data) const {
  const DWORD e =
      win32::write_all_at(win32::handle_of(fd_.get()), offset, data.data(), data.size());
  if (e == ERROR_WRITE_FAULT) return fail("failed to write whole buffer", ErrorKind::kIo);
  if (e != 0) return win32::fail_code("не удалось записать файл", path_, e);
  return {};
}

// Sets the length through the handle without moving its file position. A size beyond the present
// end lengthens the file.
Status RandomAccessFile::cut_to(std::uint64_t size) const {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFileInformationByHandle(win32::handle_of(fd_.get()), FileEndOfFileInfo, &end,
                                    sizeof(end))) {
    return win32::fail_last("не удалось обрезать файл", path_);
  }
  return {};
}

Result<std::uint64_t> RandomAccessFile::size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(win32::handle_of(fd_.get()), &size)) {
    return win32::fail_last("не удалось прочитать файл", path_);
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

// The two 32-bit index halves are joined into one number: high 1 and low 5 give 4294967301. The
// high half is widened first, since a 32-bit value can't be shifted by 32.
Result<FileId> RandomAccessFile::id() const {
  BY_HANDLE_FILE_INFORMATION data{};
  if (!::GetFileInformationByHandle(win32::handle_of(fd_.get()), &data)) {
    return win32::fail_last("не удалось прочитать сведения о файле", path_);
  }
  return FileId{data.dwVolumeSerialNumber,
                (std::uint64_t{data.nFileIndexHigh} << 32) | data.nFileIndexLow};
}

// FlushFileBuffers needs write access, so this fails on a file opened with kRead or
// kReadFollowing.
Status RandomAccessFile::sync() const {
  if (!::FlushFileBuffers(win32::handle_of(fd_.get()))) {
    return win32::fail_last("не удалось сбросить на диск файл", path_);
  }
  return {};
}

}  // namespace qor::platform
