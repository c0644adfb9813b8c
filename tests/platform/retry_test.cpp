/*
 * Plays scripted system calls into the two retry helpers and checks what they return and how often
 * they call. Each lambda hands out the next scripted result and sets errno just before returning,
 * as a real call would. No file or descriptor is involved, so interruptions, short counts and
 * stalls come in a fixed order.
 */
#include "platform/posix/retry.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace qor::platform::posix {
namespace {

// One system call as a test plays it: a count of bytes moved, or a failure with its errno.
struct Call {
  ssize_t result;
  int error = 0;
};

TEST(Retry, InterruptedCallsAreMadeAgainOthersAreNot) {
  struct Case {
    std::vector<Call> calls;
    int result;
    std::size_t made;
  };
  const std::vector<Case> cases = {
      {{{0}}, 0, 1},
      {{{-1, EINTR}, {-1, EINTR}, {3}}, 3, 3},
      {{{-1, EINTR}, {-1, EACCES}, {3}}, -1, 2},
  };
  for (const Case& c : cases) {
    std::size_t made = 0;
    const int result = retry_on_eintr([&] {
      const Call& call = c.calls[made++];
      // A scripted success sets errno to 0, so an EINTR from the call before cannot linger.
      errno = call.error;
      return static_cast<int>(call.result);
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(made, c.made);
  }
}

TEST(Retry, WholeTransfersFromPartialCalls) {
  struct Case {
    std::string name;
    std::size_t size;
    NoProgress no_progress;
    std::vector<Call> calls;
    std::size_t done;
    // Stays 0 at end of file too, where `done` is merely less than `size`.
    int error;
    std::vector<std::size_t> offsets;  // the `done` each call was given
  };
  const std::vector<Case> cases = {
      {"one call", 5, NoProgress::kEnds, {{5}}, 5, 0, {0}},
      {"partial calls", 7, NoProgress::kEnds, {{3}, {1}, {3}}, 7, 0, {0, 3, 4}},
      {"interrupted", 4, NoProgress::kEnds, {{2}, {-1, EINTR}, {2}}, 4, 0, {0, 2, 2}},
      {"failure keeps what was moved",
       6,
       NoProgress::kEnds,
       {{2}, {-1, ENOSPC}},
       2,
       ENOSPC,
       {0, 2}},
      {"end of file", 8, NoProgress::kEnds, {{3}, {0}}, 3, 0, {0, 3}},
      {"no progress repeated", 4, NoProgress::kRepeats, {{1}, {0}, {3}}, 4, 0, {0, 1, 1}},
      {"nothing to move", 0, NoProgress::kEnds, {}, 0, 0, {}},
  };
  // A writer whose every call moves nothing gives up after the repeats, with EIO.
  Case stuck{"no progress for ever", 4, NoProgress::kRepeats, {{1}}, 1, EIO, {0}};
  // One zero more than the allowed repeats: the last one brings EIO, and the byte moved first
  // still counts.
  for (int i = 0; i <= kNoProgressRepeats; ++i) {
    stuck.calls.push_back({0});
    stuck.offsets.push_back(1);
  }
  // Passes only if progress starts the count of zeros afresh, since both rounds use up every
  // allowed repeat.
  Case recovers{"no progress, then progress", 2, NoProgress::kRepeats, {}, 2, 0, {}};
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kNoProgressRepeats; ++i) {
      recovers.calls.push_back({0});
      recovers.offsets.push_back(static_cast<std::size_t>(round));
    }
    recovers.calls.push_back({1});
    recovers.offsets.push_back(static_cast<std::size_t>(round));
  }
  std::vector<Case> all = cases;
  all.push_back(std::move(stuck));
  all.push_back(std::move(recovers));
  for (const Case& c : all) {
    std::vector<std::size_t> offsets;
    const Transfer transfer = transfer_all(c.size, c.no_progress, [&](std::size_t done) {
      // The offsets recorded so far index the next call, so this comes before the push; at()
      // throws if more calls are made than scripted.
      const Call& call = c.calls.at(offsets.size());
      offsets.push_back(done);
      errno = call.error;
      return call.result;
    });
    EXPECT_EQ(transfer.done, c.done) << c.name;
    EXPECT_EQ(transfer.error, c.error) << c.name;
    EXPECT_EQ(offsets, c.offsets) << c.name;
  }
}

}  // namespace
}  // namespace qor::platform::posix
