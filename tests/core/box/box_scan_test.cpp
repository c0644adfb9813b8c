// The box scan of long work reads only what changed in the box since its last look: a B request
// is answered at the next look however it came, a request still written or waiting for its quiet
// interval at a later one, and the requests that are not the scan's stay for the transport pass
// however often the scan looks.
#include "core/box/box_scan.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/box/box_names.hpp"
#include "core/box/request_intake.hpp"
#include "core/test_users.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "platform/time.hpp"
#include "shared/encoding.hpp"
#include "support/file_text.hpp"
#include "support/skips.hpp"
#include "support/wait.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using testing::test_user;

std::string req(std::string_view user, std::string_view directive) {
  return std::string(user) + "\xFA" + "K\xFA" + "h\xFA" + std::string(directive) + "\r\n";
}
const std::string kBossB = req("boss", "B");
const std::string kBossJ = req("boss", "J 1");

// Writes a file below the box, making its folders.
fs::path write_in(const fs::path& box, std::string_view relative, std::string_view content) {
  const fs::path file = box / fs::path(std::string(relative));
  EXPECT_TRUE(platform::create_directories(file.parent_path()));
  EXPECT_TRUE(platform::write_file(file, content));
  return file;
}

class BoxScanLooks : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::create_directories(box_)); }

  // One look of the scan; true when it raised the interrupt.
  bool look() {
    Interrupt interrupt;
    const Status scanned = scan_box(box_, users_, interrupt, memory_, &intake_);
    EXPECT_TRUE(scanned) << scanned.error().message;
    return interrupt.raised_since(0);
  }

  // Looks until the request's answer is there; the looks it took, 0 when it never came.
  int looks_until_answered(const fs::path& request) {
    const fs::path answer = fs::path(request).replace_extension(".OUT");
    int looks = 0;
    const bool answered = qor::testing::wait_for([&] {
      ++looks;
      (void)look();
      return fs::exists(answer);
    });
    return answered ? looks : 0;
  }

  fs::path put(std::string_view relative, std::string_view content) {
    return write_in(box_, relative, content);
  }

  qor::testing::TempFolder folder_;
  fs::path box_ = folder_.path() / "box";
  RightsTable users_ = {test_user("BOSS", "K", true)};
  RequestIntake intake_;
  BoxScanMemory memory_;
};

// Every way a B request reaches the box after the first look, with a request of another
// directive waiting beside it that no look answers: each is answered at the next look, or, when
// nothing told of its writer, once its quiet interval has passed.
TEST_F(BoxScanLooks, ABRequestIsAnsweredAtTheNextLookHoweverItCame) {
  struct Case {
    std::string what;
    std::function<fs::path(const fs::path& box)> client;  // gives the B request
  };
  const std::vector<Case> cases = {
      {"written", [](const fs::path& box) { return write_in(box, "b.IN", kBossB); }},
      {"written in lower case", [](const fs::path& box) { return write_in(box, "b.in", kBossB); }},
      {"renamed in",
       [](const fs::path& box) {
         EXPECT_TRUE(platform::rename(write_in(box, "b.TMP", kBossB), box / "b.IN"));
         return box / "b.IN";
       }},
      {"in a folder that was there",
       [](const fs::path& box) { return write_in(box, "sub/b.IN", kBossB); }},
      {"in a folder made with it",
       [](const fs::path& box) { return write_in(box, "made/b.IN", kBossB); }},
      {"a waiting request rewritten as B",
       [](const fs::path& box) { return write_in(box, "waiting.IN", kBossB); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.what == "in a folder that was there" && qor::testing::running_under_wine()) {
      continue;  // its watch of a tree sees no folder that was there before the watch
    }
    fs::remove_all(box_);
    intake_ = RequestIntake();
    memory_ = BoxScanMemory();
    const fs::path waiting = put("waiting.IN", kBossJ);
    put("sub/keep", "");
    intake_.watch(box_);
    EXPECT_FALSE(look()) << "the first look reads what was there";
    const fs::path b = c.client(box_);
    const int looks = looks_until_answered(b);
    ASSERT_GT(looks, 0);
#ifndef _WIN32
    // Windows tells only that something changed, and the walk it makes then waits its interval.
    // A file that came with its folder made no event of its writer: it waits its quiet interval.
    if (c.what != "in a folder made with it") {
      EXPECT_EQ(looks, 1);
    }
#endif
    EXPECT_EQ(qor::testing::read_text_or_missing(fs::path(b).replace_extension(".OUT")), "");
    EXPECT_FALSE(fs::exists(b));
    if (b != waiting) {
      EXPECT_TRUE(fs::exists(waiting));
      EXPECT_FALSE(fs::exists(box_ / "waiting.OUT"));
    }
  }
}

// A refused B whose answer cannot be placed (a client's folder under its OUT name) is left to the
// transport pass and passed over: the look does not fail (which ended the long work that
// looked) and the other refused B requests of the look are answered; the next look does not read
// it again.
TEST_F(BoxScanLooks, ABRequestWhoseAnswerCannotBePlacedIsLeftToTheTransport) {
  intake_.watch(box_);
  EXPECT_FALSE(look());
  ASSERT_TRUE(platform::create_directories(box_ / "A.OUT" / "kept"));
  const fs::path blocked = put("A.IN", req("nobody", "B"));
  const fs::path other = put("B.IN", req("nobody", "B"));
  ASSERT_GT(looks_until_answered(other), 0) << "each look succeeds";
  EXPECT_EQ(qor::testing::read_text_or_missing(box_ / "B.OUT"),
            std::string(as_chars(to_cp866_bytes("E-03: доступ запpещен\r\n"))));
  EXPECT_TRUE(fs::exists(blocked)) << "the transport's";
  const std::uint64_t read = intake_.bytes_read();
  EXPECT_FALSE(look());
  EXPECT_EQ(intake_.bytes_read(), read);
}

// Requests that are not the scan's stay for the transport pass at every look: more than B lines,
// larger than any B request, a second name. One whose writer still holds it is answered once
// its writer is done, and one there before the watch once its quiet interval has passed.
TEST_F(BoxScanLooks, RequestsNotYetOrNeverTheScansWaitForALaterLookOrTheTransport) {
  // There before the watch, written just now: nothing tells when its writer is done.
  const fs::path fresh = put("fresh.IN", kBossB);
  intake_.watch(box_);
  std::string many_b;
  while (many_b.size() <= kLargestScannedRequest) many_b += kBossB;
  const std::vector<fs::path> left = {
      put("mixed.IN", kBossB + kBossJ),
      put("large.IN", many_b),
      put("linked.IN", kBossB),
  };
  ASSERT_TRUE(platform::create_directories(folder_.path() / "elsewhere"));
  fs::create_hard_link(left.back(), folder_.path() / "elsewhere" / "linked.IN");
  for (int n = 0; n < 3; ++n) (void)look();
  for (const fs::path& request : left) {
    EXPECT_TRUE(fs::exists(request)) << request;
    EXPECT_FALSE(fs::exists(fs::path(request).replace_extension(".OUT"))) << request;
  }
  EXPECT_GT(looks_until_answered(fresh), 0) << "read again at the end of its interval";

#ifndef _WIN32  // there the reading open waits for the writer
  const fs::path held = box_ / "held.IN";
  {
    std::ofstream writer(held, std::ios::binary);
    writer << kBossB;
    writer.flush();
    for (int n = 0; n < 3; ++n) EXPECT_FALSE(look()) << "its writer still holds it";
    EXPECT_TRUE(fs::exists(held));
  }
  EXPECT_EQ(looks_until_answered(held), 1);
#endif
}

// A look reads a share of the requests that changed and leaves the rest to the next looks, so
// one look never reads a whole box of new requests; none is forgotten.
TEST_F(BoxScanLooks, ManyNewRequestsAreReadOverTheNextLooks) {
  intake_.watch(box_);
  (void)look();
  constexpr std::size_t kWaiting = 3 * kScannedPerLook;
  for (std::size_t n = 0; n < kWaiting; ++n) put(fmt::format("j{}.IN", n), kBossJ);
  const fs::path b = put("b.IN", kBossB);
  const int looks = looks_until_answered(b);
  ASSERT_GT(looks, 0);
#ifndef _WIN32
  EXPECT_LE(looks, static_cast<int>((kWaiting + 1 + kScannedPerLook - 1) / kScannedPerLook));
#endif
  std::size_t still = 0;
  for (const auto& entry : fs::directory_iterator(box_)) still += entry.path().extension() == ".IN";
  EXPECT_EQ(still, kWaiting);
}

// A client takes its answer as soon as its request is gone: a box client watching the box while
// the scan answers a stream of B requests (of no account and of one with the right) finds, for
// every request that is gone, its answer already there.
TEST_F(BoxScanLooks, EveryAnswerIsThereWheneverItsRequestIsGone) {
  intake_.watch(box_);
  (void)look();
  constexpr std::size_t kRequests = 200;
  for (std::size_t n = 0; n < kRequests; ++n) {
    put(fmt::format("b{}.IN", n), n % 50 == 0 ? kBossB : req("nobody", "B"));
  }
  std::atomic<bool> done{false};
  std::atomic<std::size_t> gone_without_answer{0};
  std::atomic<std::size_t> seen_gone{0};
  std::thread client([&] {
    while (!done.load()) {
      for (std::size_t n = 0; n < kRequests; ++n) {
        // The request first: an answer once there never goes.
        if (fs::exists(box_ / fmt::format("b{}.IN", n))) continue;
        seen_gone.fetch_add(1);
        if (!fs::exists(box_ / fmt::format("b{}.OUT", n))) gone_without_answer.fetch_add(1);
      }
    }
  });
  const bool answered = qor::testing::wait_for([&] {
    (void)look();
    for (std::size_t n = 0; n < kRequests; ++n) {
      if (!fs::exists(box_ / fmt::format("b{}.OUT", n))) return false;
    }
    return true;
  });
  done.store(true);
  client.join();
  ASSERT_TRUE(answered);
  EXPECT_GT(seen_gone.load(), 0u);
  EXPECT_EQ(gone_without_answer.load(), 0u);
  for (std::size_t n = 0; n < kRequests; ++n)
    EXPECT_FALSE(fs::exists(box_ / fmt::format("b{}.IN", n)));
}

// A box client floods the box with B requests of no account: each look reads the latest changes
// first and answers the flood only after its reading, so a B of a user with the right that came
// after the flood is seen at the very next look, however long the backlog; and the flood, more
// than the watch follows, is still answered whole over the looks that follow.
TEST_F(BoxScanLooks, AFloodOfOthersBRequestsNeverHidesTheBThatCounts) {
  intake_.watch(box_);
  (void)look();
  const std::string stranger = req("nobody", "B");
#ifndef _WIN32
  // More than the watch follows, so that the scan must walk the flood over several walks.
  constexpr std::size_t kFlood = 2 * kMostScannedPerLook;
#else
  constexpr std::size_t kFlood = 4 * kScannedPerLook;  // files are slow to make and take there
#endif
  for (std::size_t n = 0; n < kFlood; ++n) put(fmt::format("f{}.IN", n), stranger);
  EXPECT_FALSE(look()) << "a share of the flood is read and answered";
  const fs::path b = put("b.IN", kBossB);
#ifndef _WIN32  // there the watch tells no names: the walk's order decides
  EXPECT_EQ(looks_until_answered(b), 1);
#else
  EXPECT_GT(looks_until_answered(b), 0);
#endif
  EXPECT_TRUE(qor::testing::wait_for([&] {
    (void)look();
    for (const auto& entry : fs::directory_iterator(box_)) {
      if (entry.path().extension() == ".IN") return false;
    }
    return true;
  }));
  EXPECT_EQ(qor::testing::read_text(box_ / fmt::format("f{}.OUT", kFlood - 1)),
            std::string(as_chars(to_cp866_bytes("E-03: доступ запpещен\r\n"))));
}

// Without a watch every look walks the box; the requests it passed over and that stayed as they
// were do not count against the walk's limit, so more files of no interest than a walk takes,
// named before a B request, never hide it.
TEST_F(BoxScanLooks, FilesPassedOverNeverHideARequestFromAWalk) {
  for (std::size_t n = 0; n < kRequestsPerPass + 100; ++n) {
    put(fmt::format("{:06}.IN", n), "junk\r\n");
  }
  const fs::path b = put("STOP.IN", kBossB);
  EXPECT_GT(looks_until_answered(b), 0);
  // And every junk file stays passed over, so that no later walk reads one again.
  EXPECT_TRUE(qor::testing::wait_for([&] {
    (void)look();
    return memory_.passed.size() == kRequestsPerPass + 100;
  }));
}

#ifndef _WIN32  // there the reading open waits for the writer
// A box client with no account holds a walk's worth of files open, named before a B request,
// and the watch cannot tell what changed (its first look; lost events): every walk found the
// same held files first and stopped at its limit, so the B of a user with the right was never
// read while the long work lasted. Files a writer holds count against no walk's limit.
TEST_F(BoxScanLooks, FilesHeldOpenNeverHideARequestFromAWalk) {
  intake_.watch(box_);
  std::vector<std::unique_ptr<std::ofstream>> writers;
  for (std::size_t n = 0; n < kRequestsPerPass + 100; ++n) {
    writers.push_back(std::make_unique<std::ofstream>(box_ / fmt::format("A{:05}.IN", n)));
    *writers.back() << "nobody";
    writers.back()->flush();
  }
  const fs::path b = put("STOP.IN", kBossB);
  // Bounded by walks, not by time: each walk comes a walk interval after the one before.
  std::optional<std::int64_t> walked;
  int walks = 0;
  EXPECT_TRUE(qor::testing::wait_for([&] {
    (void)look();
    if (memory_.walked_ns != walked) {
      walked = memory_.walked_ns;
      ++walks;
    }
    return fs::exists(fs::path(b).replace_extension(".OUT")) || walks > 4;
  }));
  EXPECT_TRUE(fs::exists(fs::path(b).replace_extension(".OUT"))) << walks << " walks";
}
#endif

#ifndef _WIN32  // there the reading open waits for the writer, and so many files take long
// A box client with no account crowds the box with more entries a walk must pass than the scan
// keeps in any memory, and the watch cannot tell what changed (no watch; its first look, lost
// events): each walk began at the box's start, stopped at its limit among the crowd, and the B of
// a user with the right, there before the crowd, was never read. The walk goes on where the last
// one stopped, so the B is read within as many walks as the crowd fills walk limits.
TEST_F(BoxScanLooks, NoCrowdBeforeABRequestHidesItFromTheWalks) {
  struct Case {
    std::string what;
    bool watched;
    std::size_t crowd;
  };
  const std::vector<Case> cases = {
      // Past the writers the watch follows and the files the scan remembers to read again, each
      // written on, so that none is ever quiet.
      {"files held open and written on", true, 10'000},
      // Past the files of no interest the scan remembers passing over.
      {"finished requests not the scan's", false, 16 * kRequestsPerPass + kRequestsPerPass + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    intake_ = RequestIntake();
    memory_ = BoxScanMemory();
    fs::remove_all(box_);
    ASSERT_TRUE(platform::create_directories(box_));
    // Long there, so that its first read takes it; the crowd comes after, named before it.
    const fs::path b = put("STOP.IN", kBossB);
    fs::last_write_time(b, fs::last_write_time(b) - std::chrono::seconds(10));
    if (c.watched) intake_.watch(box_);
    std::vector<std::unique_ptr<std::ofstream>> writers;
    for (std::size_t n = 0; n < c.crowd; ++n) {
      const fs::path file = box_ / fmt::format("A{:05}.IN", n);
      if (c.watched) {
        writers.push_back(std::make_unique<std::ofstream>(file));
        *writers.back() << "nobody";
        writers.back()->flush();
      } else {
        put(file.filename().string(), kBossJ);
        fs::last_write_time(file, fs::last_write_time(b));
      }
    }
    // Bounded by walks, not by time: each walk comes a walk interval after the one before.
    const int most_walks = static_cast<int>(c.crowd / kRequestsPerPass) + 3;
    std::optional<std::int64_t> walked;
    int walks = 0;
    int looks = 0;
    const fs::path answer = fs::path(b).replace_extension(".OUT");
    std::int64_t written_ns = platform::monotonic_ns();
    EXPECT_TRUE(qor::testing::wait_for([&] {
      // More often than a file is read again, so that two reads never find one unchanged.
      if (platform::monotonic_ns() - written_ns >= 20'000'000) {
        for (auto& writer : writers) {
          *writer << 'x';
          writer->flush();
        }
        written_ns = platform::monotonic_ns();
      }
      ++looks;
      (void)look();
      if (memory_.walked_ns != walked) {
        walked = memory_.walked_ns;
        ++walks;
      }
      return fs::exists(answer) || walks > most_walks;
    }));
    EXPECT_TRUE(fs::exists(answer)) << walks << " walks";
    EXPECT_LE(walks, most_walks);
    std::cout << c.what << ": " << c.crowd << " before the B, read after " << walks << " walks, "
              << looks << " looks\n";
  }
}
#endif

// The request the transport carries is never the scan's, B lines alone or not: the scans its
// runs make leave it, and answer another B beside it; once it is let go a look takes it again.
TEST_F(BoxScanLooks, TheRequestTheTransportHoldsIsLeftToIt) {
  auto scanner = std::make_shared<BoxScanner>();
  scanner->box = box_;
  scanner->users = users_;
  scanner->interrupt = std::make_shared<Interrupt>();
  scanner->intake = std::make_shared<RequestIntake>();
  scanner->intake->watch(box_);
  ASSERT_TRUE(box_scanner_call(*scanner));
  const fs::path held = put("held.IN", kBossB);
  const fs::path other = put("other.IN", kBossB);
  {
    const HeldFromScans holding(scanner, held);
    ASSERT_TRUE(qor::testing::wait_for([&] {
      EXPECT_TRUE(box_scanner_call(*scanner));
      return !fs::exists(other);
    }));
    EXPECT_TRUE(scanner->interrupt->raised_since(0));
    // Walked too, as when the watch cannot tell: the held request is found and left.
    scanner->memory.walk_due = true;
    scanner->memory.walked_ns.reset();
    ASSERT_TRUE(box_scanner_call(*scanner));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_FALSE(fs::exists(box_ / "held.OUT"));
  }
  EXPECT_FALSE(scanner->held);
  scanner->memory.walk_due = true;
  scanner->memory.walked_ns.reset();
  ASSERT_TRUE(qor::testing::wait_for([&] {
    EXPECT_TRUE(box_scanner_call(*scanner));
    return !fs::exists(held);
  }));
  EXPECT_TRUE(fs::exists(box_ / "held.OUT"));
}

// A request the scan reads again later is read through its folder held from the box: a link a
// client put in the place of its folder meanwhile leads nowhere, so a B request outside the box
// raises nothing and gets no answer there.
TEST_F(BoxScanLooks, ARequestReadAgainIsReadThroughItsFolderHeldFromTheBox) {
#ifdef _WIN32
  GTEST_SKIP() << "the links of this test are POSIX ones";
#else
  // Made before the watch, and last written in the future: nothing is known of its writer, so
  // the first look leaves it for the end of its quiet interval, however slow the look.
  const fs::path request = put("d/STOP.IN", kBossB);
  fs::last_write_time(request, fs::file_time_type::clock::now() + std::chrono::hours(1));
  intake_.watch(box_);
  EXPECT_FALSE(look());
  ASSERT_EQ(memory_.again_at.size(), 1u);
  const fs::path outside = folder_.path() / "outside";
  write_in(outside, "STOP.IN", kBossB);
  fs::remove_all(box_ / "d");
  fs::create_directory_symlink(outside, box_ / "d");
  bool raised = false;
  EXPECT_TRUE(qor::testing::wait_for([&] {
    raised = look() || raised;
    return memory_.again_at.empty();
  }));
  EXPECT_FALSE(raised) << "a B request outside the box was read";
  EXPECT_FALSE(fs::exists(outside / "STOP.OUT"));
#endif
}

// Without a watch the scan cannot know what changed: it walks the box, at most once in its
// interval, and so still answers every B request; without an intake of its own every call walks.
TEST_F(BoxScanLooks, WithoutAWatchTheScanWalks) {
  (void)look();
  const fs::path b = put("b.IN", kBossB);
  EXPECT_GT(looks_until_answered(b), 0);

  const fs::path again = put("again.IN", kBossB);
  fs::last_write_time(again, fs::last_write_time(again) - std::chrono::seconds(10));
  Interrupt interrupt;
  BoxScanMemory own;
  ASSERT_TRUE(scan_box(box_, users_, interrupt, own));
  EXPECT_TRUE(interrupt.raised_since(0));
  EXPECT_FALSE(fs::exists(again));
  fs::remove_all(box_);
  BoxScanMemory fresh;
  EXPECT_FALSE(scan_box(box_, users_, interrupt, fresh)) << "the box is gone";
}

}  // namespace
}  // namespace qor
