// The running process as the system knows it. Nothing here fails.
#pragma once

#include <cstdint>

namespace qor::platform {

std::int64_t current_process_id();

}  // namespace qor::platform
