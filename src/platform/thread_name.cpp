// The name cut of platform/thread.hpp, the same on every system.
#include "platform/thread.hpp"

namespace qor::platform {

std::string_view cut_thread_name(std::string_view name) {
  if (name.size() <= kThreadNameLimit) return name;
  std::size_t end = kThreadNameLimit;
  // Step back over continuation bytes so that no character is split.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

}  // namespace qor::platform
