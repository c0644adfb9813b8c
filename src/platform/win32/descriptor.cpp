// Win32 implementation of the internal platform/descriptor.hpp: the C runtime's close, which
// closes the file's handle too.
#include "platform/descriptor.hpp"

#include <io.h>

#include <cerrno>

namespace qor::platform {

int Descriptor::close() {
  if (fd_ < 0) return 0;
  const int result = ::_close(std::exchange(fd_, -1));
  return result == 0 ? 0 : errno;
}

}  // namespace qor::platform
