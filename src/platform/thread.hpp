// Names of threads as the system shows them (ps, debuggers). Naming is a courtesy: a failure is
// ignored.
#pragma once

#include <cstddef>
#include <string_view>

namespace qor::platform {

// Longest thread name the system keeps, in bytes.
inline constexpr std::size_t kThreadNameLimit = 15;

// Names the calling thread; a longer name is cut to kThreadNameLimit bytes, never inside a
// UTF-8 character.
void set_current_thread_name(std::string_view name);

// The name as set_current_thread_name() would store it.
std::string_view cut_thread_name(std::string_view name);

}  // namespace qor::platform
