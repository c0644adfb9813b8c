// POSIX implementation of platform/thread.hpp and platform/process.hpp.
#include "platform/thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include <string>

#include "platform/process.hpp"

namespace qor::platform {

std::string_view cut_thread_name(std::string_view name) {
  if (name.size() <= kThreadNameLimit) return name;
  std::size_t end = kThreadNameLimit;
  // Step back over continuation bytes so that no character is split.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

void set_current_thread_name(std::string_view name) {
  const std::string cut(cut_thread_name(name));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::int64_t current_process_id() { return static_cast<std::int64_t>(::getpid()); }

}  // namespace qor::platform
