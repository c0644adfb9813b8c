// Win32 implementation of the clocks of platform/time.hpp (the calendar is in calendar.cpp). The
// local offset comes from the C runtime, which follows the TZ variable when it is set (re-read by
// _tzset() at every call) and the system's time-zone settings otherwise. The monotonic clock is
// the performance counter.
#include "platform/time.hpp"

#include <time.h>

#include <algorithm>

#include "platform/win32/text.hpp"

namespace qor::platform {
namespace {

constexpr std::int64_t kWallEpochShift = 116444736000000000LL;  // 1601 -> 1970, in 100 ns

}  // namespace

UtcTime utc_now() {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) |
                                now.dwLowDateTime) -
      kWallEpochShift;
  return UtcTime{ticks / 10000000, static_cast<std::int32_t>(ticks % 10000000 * 100)};
}

std::int64_t local_offset_seconds(std::int64_t utc_seconds) {
  ::_tzset();
  const __time64_t t = static_cast<__time64_t>(utc_seconds);
  tm local{};
  if (::_localtime64_s(&local, &t) != 0) return 0;
  // The broken-down local time read back as if it were UTC differs from t by the offset.
  const __time64_t as_utc = ::_mkgmtime64(&local);
  if (as_utc == -1) return 0;
  return static_cast<std::int64_t>(as_utc - t);
}

std::int64_t monotonic_ns() {
  static const std::int64_t frequency = [] {
    LARGE_INTEGER f{};
    ::QueryPerformanceFrequency(&f);
    return static_cast<std::int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER counter{};
  ::QueryPerformanceCounter(&counter);
  const std::int64_t ticks = counter.QuadPart;
  // Split so that the product never overflows.
  return ticks / frequency * 1000000000 + ticks % frequency * 1000000000 / frequency;
}

void sleep_ns(std::int64_t nanoseconds) {
  if (nanoseconds <= 0) return;
  // Sleep() counts whole milliseconds and may wake a little early: sleep on until the full time
  // has passed on the monotonic clock.
  const std::int64_t end = monotonic_ns() + nanoseconds;
  for (;;) {
    const std::int64_t left = end - monotonic_ns();
    if (left <= 0) return;
    ::Sleep(static_cast<DWORD>(std::min<std::int64_t>((left + 999999) / 1000000, 0x7FFFFFFF)));
  }
}

void sleep_ms(std::int64_t milliseconds) { sleep_ns(milliseconds * 1000000); }

}  // namespace qor::platform
