#include "platform/random_token.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>

#include "shared/error.hpp"

namespace qor::platform {
namespace {

// Tokens are drawn from the system a batch at a time: a busy box names a temporary, a spool and
// a claim for every request, and one call for each of them would double the calls of a pass.
constexpr std::size_t kBatch = 64;

void fill(std::array<std::uint64_t, kBatch>& batch) {
  auto* at = reinterpret_cast<unsigned char*>(batch.data());
  const std::size_t size = sizeof(batch);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(at + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) panic("системный источник случайных чисел недоступен");
    got += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::uint64_t random_token() {
  thread_local std::array<std::uint64_t, kBatch> batch{};
  thread_local std::size_t left = 0;
  if (left == 0) {
    fill(batch);
    left = kBatch;
  }
  // Each token is handed out once and wiped: none is left in memory for a later one to repeat.
  const std::uint64_t token = batch[--left];
  batch[left] = 0;
  return token;
}

}  // namespace qor::platform
