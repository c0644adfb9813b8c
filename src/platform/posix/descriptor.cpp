// POSIX implementation of the internal platform/descriptor.hpp.
#include "platform/descriptor.hpp"

#include <unistd.h>

#include <cerrno>

namespace qor::platform {

int Descriptor::close() {
  if (fd_ < 0) return 0;
  const int result = ::close(std::exchange(fd_, -1));
  return result == 0 ? 0 : errno;
}

}  // namespace qor::platform
