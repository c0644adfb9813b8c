/*
 * Polls a condition against a steady clock deadline.
 */
#include "support/wait.hpp"

#include <thread>

namespace qor::testing {

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return condition();
}

}  // namespace qor::testing
