// POSIX implementation of the clocks of platform/time.hpp (the calendar is in calendar.cpp).
#include "platform/time.hpp"

#include <time.h>

#include "platform/posix/retry.hpp"

namespace qor::platform {

UtcTime utc_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return UtcTime{ts.tv_sec, static_cast<std::int32_t>(ts.tv_nsec)};
}

std::int64_t local_offset_seconds(std::int64_t utc_seconds) {
  // tzset() re-reads the TZ variable, which localtime_r() alone is not bound to do.
  ::tzset();
  const time_t t = static_cast<time_t>(utc_seconds);
  tm local{};
  if (::localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

std::int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_ns(std::int64_t nanoseconds) {
  if (nanoseconds <= 0) return;
  timespec request{static_cast<time_t>(nanoseconds / 1000000000),
                   static_cast<long>(nanoseconds % 1000000000)};
  timespec remaining{};
  // An interrupted sleep goes on for what was left of it.
  (void)posix::retry_on_eintr([&] {
    const int slept = ::nanosleep(&request, &remaining);
    if (slept != 0) request = remaining;
    return slept;
  });
}

void sleep_ms(std::int64_t milliseconds) { sleep_ns(milliseconds * 1000000); }

}  // namespace qor::platform
