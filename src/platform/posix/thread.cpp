// POSIX implementation of platform/thread.hpp and platform/process.hpp.
#include "platform/thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include <string>

#include "platform/process.hpp"

namespace qor::platform {

// Names the calling thread and reports the process id and arguments, keeping no state.
void set_current_thread_name(std::string_view name) {
  // The copy supplies the terminating null that a string_view need not have.
  const std::string cut(cut_thread_name(name));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::int64_t current_process_id() { return static_cast<std::int64_t>(::getpid()); }

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  // With argc 0, argv + 1 would lie past argv + argc.
  if (argc <= 0) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace qor::platform
