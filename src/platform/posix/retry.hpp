// Internal to the POSIX implementation: system calls repeated while a signal interrupts them, and
// whole-buffer transfers made of partial reads or writes. Only EINTR is repeated; any other
// failure is left to the caller, with errno (or the error number given) as the call left it.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>

namespace qor::platform::posix {

// Makes `call` again while it fails with EINTR (a negative result); gives the last result.
template <class Call>
auto retry_on_eintr(Call call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

// What a call that moves no bytes means to a whole-buffer transfer.
enum class NoProgress {
  kEnds,     // the transfer ends short: the end of the file for a read; a write names it a failure
  kRepeats,  // the call is made again (the writers that never looked at a zero count), up to
             // kNoProgressRepeats times in a row; then the transfer fails with EIO
};

// Zero-byte calls in a row that a kRepeats transfer makes again before it gives up: a device
// that never takes a byte must not hold the writer for ever.
inline constexpr int kNoProgressRepeats = 100;

// How a whole-buffer transfer ended: the bytes moved, and the errno of the call that failed (0
// when none did).
struct Transfer {
  std::size_t done = 0;
  int error = 0;
};

// Moves `size` bytes by calls of `step(done)`, each moving what it can of the bytes from `done` on
// and giving what read, write, pread or pwrite gives.
template <class Step>
Transfer transfer_all(std::size_t size, NoProgress no_progress, Step step) {
  Transfer transfer;
  int idle = 0;
  while (transfer.done < size) {
    const ssize_t n = retry_on_eintr([&] { return step(transfer.done); });
    if (n < 0) {
      transfer.error = errno;
      break;
    }
    if (n == 0) {
      if (no_progress == NoProgress::kEnds) break;
      if (++idle > kNoProgressRepeats) {
        transfer.error = EIO;
        break;
      }
      continue;
    }
    idle = 0;
    transfer.done += static_cast<std::size_t>(n);
  }
  return transfer;
}

}  // namespace qor::platform::posix
