// What a client leaves in the box that the pass cannot take never holds back the requests it can,
// through a real box: a pass takes its 1024 among the requests it can read, looks at what waits
// after them and sets aside what waits too long; what can be neither answered nor set aside is
// passed over until it changes; a request of no known user costs its first line; a request below
// folders whose path is past PATH_MAX is read, answered and cleaned up like any other.
#if !defined(_WIN32)

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "core/box/box_names.hpp"
#include "core/box/box_walk.hpp"
#include "core/box/request_header.hpp"
#include "core/box/request_intake.hpp"
#include "core/test_users.hpp"
#include "core/transport/transport.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "platform/time.hpp"
#include "shared/banner.hpp"
#include "shared/encoding.hpp"
#include "support/box_pass.hpp"
#include "support/deep_folders.hpp"
#include "support/file_text.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::test_user;

using namespace testing::box_lines;
const std::string kBanner = std::string(kServerBanner) + "\r\n";
const std::string kDenied = cp866("E-03: доступ запpещен\r\n");

const auto read_text = testing::read_text_or_missing;

// More files than one pass takes, named to come before "V.IN".
constexpr int kCrowd = 1030;
std::string crowd_name(int i) { return fmt::format("A{:04}.IN", i); }

class HeldBackTest : public testing::BoxPassTest {
 protected:
  void SetUp() override {
    TestBase base;
    base.accounts = {{"50", "Касса", 0.0, {}}};
    serve(base);
  }

  // Written beside the box and renamed in, as a client does: the watch knows it whole.
  fs::path put(const fs::path& folder, std::string_view name, std::string_view content) {
    const fs::path written = folder_.write(std::string(name) + ".part", content);
    fs::rename(written, folder / name);
    return folder / name;
  }
};

// Each kind of file fills the box ahead of the V; the V is answered at the first pass, and
// nothing of the crowd is run.
TEST_F(HeldBackTest, FilesThatCannotBeTakenHoldNoPlaceOfTheRequestsBehindThem) {
  struct Kind {
    std::string name;
    std::function<void(const fs::path& folder)> fill;
  };
  std::vector<std::unique_ptr<std::ofstream>> writers;
  const std::vector<Kind> kinds = {
      {"fifos",
       [](const fs::path& folder) {
         for (int i = 0; i < kCrowd; ++i) {
           ASSERT_EQ(::mkfifo((folder / crowd_name(i)).c_str(), 0600), 0);
         }
       }},
      {"links",
       [&](const fs::path& folder) {
         const fs::path one = folder_.write(folder.filename().string() + ".empty", "");
         for (int i = 0; i < kCrowd; ++i) fs::create_hard_link(one, folder / crowd_name(i));
       }},
      {"held_open",
       [&](const fs::path& folder) {
         for (int i = 0; i < kCrowd; ++i) {
           writers.push_back(std::make_unique<std::ofstream>(folder / crowd_name(i)));
           *writers.back() << admin("V");
           writers.back()->flush();
         }
       }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const fs::path folder = box_ / kind.name;
    fs::create_directories(folder);
    intake_ = RequestIntake();
    looks_ = PassLooks();
    intake_.watch(box_);
    kind.fill(folder);
    put(folder, "V.IN", admin("V"));
    pass();
    EXPECT_EQ(read_text(folder / "V.OUT"), kBanner);
    for (int i = 0; i < kCrowd; ++i) {
      ASSERT_FALSE(fs::exists(folder / (crowd_name(i).substr(0, 5) + ".OUT"))) << i;
    }
    fs::remove_all(folder);
  }
}

// A file its writer keeps open is never run as it stands: it waits, and once it was written on
// to the end of the intake's bound it is set aside; one whose writer closes it in time is
// answered, and one whose writer rests with it open waits on until it is closed.
TEST_F(HeldBackTest, AFileWrittenPastTheBoundIsSetAsideOthersWait) {
  std::ofstream slow(box_ / "SLOW.IN");
  slow << admin("V");
  slow.flush();
  std::ofstream done(box_ / "DONE.IN");
  done << admin("V");
  done.flush();
  std::ofstream resting(box_ / "REST.IN");
  resting << admin("V");
  resting.flush();
  intake_.set_writer_wait(1h);
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_TRUE(fs::exists(box_ / "SLOW.IN"));
  EXPECT_TRUE(fs::exists(box_ / "DONE.IN"));
  done.close();
  pass();
  EXPECT_EQ(read_text(box_ / "DONE.OUT"), kBanner);

  intake_.set_writer_wait(0ms);
  slow << "\r\n";
  slow.flush();
  pass();
  EXPECT_FALSE(fs::exists(box_ / "SLOW.IN"));
  EXPECT_EQ(read_text(box_ / "SLOW.BAD"), admin("V") + "\r\n");
  EXPECT_FALSE(fs::exists(box_ / "SLOW.OUT"));
  ASSERT_FALSE(notices_.empty());
  EXPECT_NE(notices_.back().find("SLOW.BAD"), std::string::npos) << notices_.back();
  EXPECT_TRUE(fs::exists(box_ / "REST.IN")) << "its writer rests: it waits on";
  EXPECT_FALSE(fs::exists(box_ / "REST.BAD"));
  resting << "\r\n" << admin("V");
  resting.close();
  pass();
  EXPECT_EQ(read_text(box_ / "REST.OUT"), kBanner + kBanner) << "both its lines";
}

// A client holds more files open than the intake and the watch remember writers of. Each new one
// wiped the memory: every wait started over at each pass, so that a file written on past its wait
// was never set aside, and the watch forgot the writers at work, so that files still held open
// (another client's among them) were taken half-written once they rested a moment. The waits and
// writers known first keep their place; the one file too many is judged as after lost events, by
// its quiet interval; a careful client is answered meanwhile.
TEST_F(HeldBackTest, MoreFilesHeldOpenThanRememberedForgetNoWaitNorWriter) {
  constexpr int kHeld = 4 * 1024;  // with SLOW, one more than either remembers
  std::int64_t now = platform::monotonic_ns();
  intake_.set_clock([&now] { return now; });
  std::ofstream slow(box_ / "SLOW.IN");
  slow << admin("V");
  slow.flush();
  pass();
  std::vector<std::unique_ptr<std::ofstream>> writers;
  const auto held = [](int i) { return fmt::format("H{:04}", i); };
  for (int i = 0; i < kHeld; ++i) {
    writers.push_back(std::make_unique<std::ofstream>(box_ / (held(i) + ".IN")));
    *writers.back() << admin("V");
    writers.back()->flush();
  }
  // Written on a second at a time, every file looked at at each pass: past its wait it goes.
  for (int second = 1; second <= 12 && fs::exists(box_ / "SLOW.IN"); ++second) {
    now += 1'000'000'000;
    slow << " ";
    slow.flush();
    pass();
  }
  EXPECT_TRUE(fs::exists(box_ / "SLOW.BAD")) << "its wait started over";
  EXPECT_FALSE(fs::exists(box_ / "SLOW.OUT")) << "taken while its writer wrote on";
  put(box_, "V.IN", req("clerk", "K2", "V"));
  pass();
  EXPECT_EQ(read_text(box_ / "V.OUT"), kBanner);
  for (int i = 0; i + 1 < kHeld; ++i) {
    ASSERT_TRUE(fs::exists(box_ / (held(i) + ".IN"))) << i << ": its writer rests, it waits";
  }
  writers[7]->close();
  // A pass looks at a slice of the crowd's waits, the longest due first, and a file whose writer
  // the watch could not remember is judged by its quiet interval: it is taken within a few
  // passes of a clock that moves, as the server's does, a second a pass here.
  int passes = 0;
  for (; passes < 20 && !fs::exists(box_ / (held(7) + ".OUT")); ++passes) {
    pass();
    now += 1'000'000'000;
  }
  EXPECT_EQ(read_text(box_ / (held(7) + ".OUT")), kBanner) << "taken once its writer is done";
}

// A file its writer holds open costs the passes nothing until something about it can have
// changed: it is looked at again when the watch tells of it, or when its time comes (at most
// once in a quiet interval), never at every pass; another user's V is answered meanwhile, and a
// request among them whose writer closes it is taken at the next pass.
TEST_F(HeldBackTest, AFileHeldOpenIsLookedAtOnlyWhenItCanHaveChanged) {
  constexpr int kHeld = 200;
  constexpr int kPasses = 100;
  std::vector<std::unique_ptr<std::ofstream>> writers;
  for (int i = 0; i < kHeld; ++i) {
    writers.push_back(std::make_unique<std::ofstream>(box_ / crowd_name(i)));
    *writers.back() << admin("V");
    writers.back()->flush();
  }
  intake_.set_writer_wait(1h);
  const std::int64_t began = platform::monotonic_ns();
  pass();
  put(box_, "V.IN", req("clerk", "K2", "V"));
  const std::uint64_t looks_before = intake_.looks();
  pass();
  EXPECT_EQ(read_text(box_ / "V.OUT"), kBanner);
  for (int n = 1; n < kPasses; ++n) pass();
  const std::int64_t waited = platform::monotonic_ns() - began;
  // Each is looked at once at its time, which comes a quiet interval apart at the most often.
  const std::uint64_t most_per_file =
      2 + static_cast<std::uint64_t>(waited / (kQuietInterval.count() * 1'000'000));
  const std::uint64_t looks = intake_.looks() - looks_before;
  EXPECT_LE(looks, kHeld * most_per_file + 1) << "over " << waited / 1'000'000 << " ms";
  if (most_per_file < kPasses) {
    EXPECT_LT(looks, std::uint64_t{kHeld} * kPasses) << "not every file at every pass";
  }
  for (int i = 0; i < kHeld; ++i) ASSERT_TRUE(fs::exists(box_ / crowd_name(i))) << i;

  writers[7]->close();
  pass();
  EXPECT_EQ(read_text(box_ / "A0007.OUT"), kBanner) << "the watch told of its close";
  EXPECT_FALSE(fs::exists(box_ / "A0008.OUT"));
}

// A client holds as many files open as the watch and the intake remember and writes to each
// before every pass. Each write made the file's wait due at once, so that every pass looked at
// every file; now a pass looks at a bounded slice of what waits (the intake's count of files
// judged), another client's V is answered at the next pass, and a file whose writer closes it is
// answered within the passes that slice takes to go round.
TEST_F(HeldBackTest, WritersWritingOnCostAPassABoundedSlice) {
  // So many that the watch tells every change between two passes, with the V's.
  constexpr std::size_t kHeld = kMostAwaited - 8;
  const auto held = [](std::size_t i) { return fmt::format("H{:04}", i); };
  std::vector<std::unique_ptr<std::ofstream>> writers;
  for (std::size_t i = 0; i < kHeld; ++i) {
    writers.push_back(std::make_unique<std::ofstream>(box_ / (held(i) + ".IN")));
    *writers.back() << admin("V");
    writers.back()->flush();
  }
  const auto write_all = [&] {
    for (auto& writer : writers) {
      *writer << " ";
      writer->flush();
    }
  };
  pass();
  std::uint64_t most = 0;
  for (int n = 0; n < 12; ++n) {
    write_all();
    const std::uint64_t before = intake_.looks();
    pass();
    most = std::max(most, intake_.looks() - before);
  }
  EXPECT_LE(most, kMostWaitLooks + 1) << "files judged in one pass";
  write_all();
  put(box_, "V.IN", req("clerk", "K2", "V"));
  pass();
  EXPECT_EQ(read_text(box_ / "V.OUT"), kBanner);

  writers[kHeld - 1]->close();
  const fs::path closed = box_ / (held(kHeld - 1) + ".OUT");
  const std::size_t rounds = kMostAwaited / kMostWaitLooks + 1;
  for (std::size_t n = 0; n < rounds && !fs::exists(closed); ++n) {
    write_all();
    pass();
  }
  EXPECT_EQ(read_text(closed), kBanner) << "taken once its writer is done";
  for (std::size_t i = 0; i + 1 < kHeld; i += 97) {
    ASSERT_TRUE(fs::exists(box_ / (held(i) + ".IN"))) << i << ": still held, it waits";
  }
}

// Past the writers the watch remembers, a file held open and written on is judged by its quiet
// interval alone. Each write had it read again, at every pass, and every pass wait for its
// interval; now it rests unread until its interval since its last read ends, and another
// client's V is answered meanwhile at the next pass.
TEST_F(HeldBackTest, FilesTheWatchCannotFollowAreReadOnceAQuietInterval) {
  constexpr std::size_t kUnfollowed = 64;
  const auto name = [](std::size_t i) { return fmt::format("H{:04}.IN", i); };
  std::vector<std::unique_ptr<std::ofstream>> writers;
  // An unfollowed file's time is put ahead after each write: a file whose time lies the quiet
  // interval back by the system's clock is taken whatever the intake's clock says, and a slow
  // pass (a sanitizer's build on a loaded machine) lets that much pass between a write and its
  // look.
  const auto write_on = [&](std::size_t i, std::string_view text) {
    *writers[i] << text;
    writers[i]->flush();
    if (i >= platform::kMaxFollowed) {
      fs::last_write_time(box_ / name(i), fs::file_time_type::clock::now() + 1h);
    }
  };
  for (std::size_t i = 0; i < platform::kMaxFollowed + kUnfollowed; ++i) {
    writers.push_back(std::make_unique<std::ofstream>(box_ / name(i)));
    write_on(i, std::string(100, 'x'));
  }
  std::int64_t now = platform::monotonic_ns();
  intake_.set_clock([&now] { return now; });
  intake_.set_writer_wait(1h);
  const auto write_unfollowed = [&] {
    for (std::size_t i = platform::kMaxFollowed; i < writers.size(); ++i) write_on(i, "x");
  };
  pass();
  write_unfollowed();
  pass();  // each read once more, seen changing
  const std::uint64_t read = intake_.bytes_read();
  for (int n = 0; n < 5; ++n) {
    write_unfollowed();
    pass();
  }
  EXPECT_EQ(intake_.bytes_read(), read) << "read again within its interval";
  put(box_, "V.IN", req("clerk", "K2", "V"));
  pass();
  EXPECT_EQ(read_text(box_ / "V.OUT"), kBanner);
  now += kQuietInterval.count() * 1'000'000;
  const std::uint64_t before = intake_.bytes_read();
  write_unfollowed();
  pass();
  EXPECT_GT(intake_.bytes_read(), before) << "read once its interval ended";
}

// More requests that can be neither answered nor set aside than the intake remembers: those
// remembered keep their places, so that a round of the walk over them reads only the few past
// the bound again (the memory was emptied once full, and the whole crowd was read again at every
// round); one past the bound is still answered once it can be.
TEST_F(HeldBackTest, PastTheBoundPassedOverRequestsKeepTheirPlaces) {
  constexpr std::size_t kMost = 256;  // kMostPassedOver, made small for a test of few files
  constexpr std::size_t kPast = 8;
  intake_.set_most_passed_over(kMost);
  const std::string request = admin("V");
  const auto name = [](std::size_t i) { return fmt::format("P{:05}", i); };
  for (std::size_t i = 0; i < kMost + kPast; ++i) {
    fs::create_directory(box_ / (name(i) + ".ANS"));
    fs::create_directories(box_ / (name(i) + ".BAD") / "kept");
    put(box_, name(i) + ".IN", request);
  }
  // A walk that goes round the box in a few passes.
  looks_.set_pace({.per_pass = 1'000'000, .safety_slice = 1'000'000, .safety_every = 0ms});
  const auto round = [&] {
    const std::uint64_t began = looks_.rounds();
    for (int n = 0; n < 1000 && looks_.rounds() < began + 2; ++n) pass();
    ASSERT_GE(looks_.rounds(), began + 2);
  };
  round();  // every one tried once, and passed over
  const std::uint64_t read = intake_.bytes_read();
  round();
  EXPECT_LE(intake_.bytes_read() - read, 2 * 2 * kPast * request.size())
      << "read again in two rounds";

  put(box_, "V.IN", req("clerk", "K2", "V"));
  pass();
  EXPECT_EQ(read_text(box_ / "V.OUT"), kBanner);
  std::size_t answerable = 0;
  for (std::size_t i = 0; i < kMost + kPast; ++i) {
    if (!intake_.remembers_passed(box_ / (name(i) + ".IN"))) answerable = i;
  }
  ASSERT_GE(answerable, std::size_t{1}) << "some were past the bound";
  fs::remove(box_ / (name(answerable) + ".ANS"));
  round();
  EXPECT_EQ(read_text(box_ / (name(answerable) + ".OUT")), kBanner);
}

// Neither NAME.ANS nor NAME.BAD can be made (folders hold both names; or the box is read-only):
// the request is tried once, with its notices once, then passed over, read no more, until it
// changes.
TEST_F(HeldBackTest, ARequestThatCanBeNeitherAnsweredNorSetAsideIsTriedOnceUntilItChanges) {
  fs::create_directories(box_ / "X.ANS");
  fs::create_directories(box_ / "X.BAD");
  folder_.write("box/X.BAD/kept", "");
  put(box_, "X.IN", admin("V"));
  pass();
  const std::size_t noticed = notices_.size();
  EXPECT_GE(noticed, 2u);
  const std::uint64_t read = intake_.bytes_read();
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(notices_.size(), noticed);
  EXPECT_EQ(intake_.bytes_read(), read) << "passed over, not read again";
  EXPECT_TRUE(fs::exists(box_ / "X.IN"));

  // Changed: tried again, and once it can be answered it is.
  fs::remove_all(box_ / "X.ANS");
  put(box_, "X.IN", admin("V") + "\r\n");
  pass();
  EXPECT_EQ(read_text(box_ / "X.OUT"), kBanner);
  EXPECT_FALSE(fs::exists(box_ / "X.IN"));
}

TEST_F(HeldBackTest, AReadOnlyBoxCostsOneTryARequest) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  put(box_, "X.IN", admin("V"));
  fs::permissions(box_, fs::perms::owner_read | fs::perms::owner_exec);
  pass();
  const std::size_t noticed = notices_.size();
  const std::uint64_t read = intake_.bytes_read();
  EXPECT_GE(noticed, 1u);
  for (int i = 0; i < 3; ++i) pass();
  fs::permissions(box_, fs::perms::owner_all);
  EXPECT_EQ(notices_.size(), noticed);
  EXPECT_EQ(intake_.bytes_read(), read);
  EXPECT_TRUE(fs::exists(box_ / "X.IN"));
}

// A large request whose first line names no known user is answered as ever, and costs the
// server its first line, not its size; one of a known user is read whole.
TEST_F(HeldBackTest, ARequestCostsItsFirstLineBeforeWhatItSays) {
  constexpr std::uintmax_t kLarge = kMaxRequestBytes;  // sparse: no disk behind it
  struct Case {
    std::string name;
    std::string head;
    std::string answer;
    bool read_whole;
  };
  const std::vector<Case> cases = {
      {"nobody", req("nobody", "K1", "V") + "\r\n" + admin("V") + "\r\n", kDenied, false},
      {"wrong_key", req("ADMIN", "k1", "V") + "\n", kDenied, false},
      {"long_line", std::string(12000, 'x'), kDenied, false},
      // Read whole: its second line stops it, and that line's answer is the whole answer.
      {"admin", admin("V") + "\r\n" + req("nobody", "K1", "V") + "\r\n", kDenied, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path request = folder_.write(c.name + ".part", c.head);
    fs::resize_file(request, kLarge);
    fs::rename(request, box_ / (c.name + ".IN"));
    const std::uint64_t before = intake_.bytes_read();
    log_.clear();
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(read_text(box_ / (c.name + ".OUT")), c.answer);
    const std::uint64_t read = intake_.bytes_read() - before;
    if (c.read_whole) {
      EXPECT_EQ(read, kLarge);
    } else {
      EXPECT_LE(read, kFirstLinePieceBytes);
      ASSERT_EQ(log_.size(), 1u);
      EXPECT_EQ(log_[0].error, std::optional<std::string>("E-03: доступ запpещен"));
    }
  }
}

TEST_F(HeldBackTest, ARequestPastPathMaxIsAnsweredAndItsFolderCleanedUp) {
  const testing::DeepFolders deep(box_, kMaxBoxDepth);
  ASSERT_GT(deep.path().string().size(), 4096u);
  ASSERT_TRUE(deep.write("X.IN", admin("V")));
  ASSERT_TRUE(deep.write("junk.TXT", "junk"));
  ASSERT_TRUE(deep.make_fifo("pipe.IN"));
  pass();
  EXPECT_TRUE(notices_.empty()) << notices_.front();
  EXPECT_EQ(deep.read("X.OUT"), kBanner);
  EXPECT_FALSE(deep.read("X.IN"));

  std::vector<std::string> heard;
  std::uint64_t removed = 0;
  clean_box(
      box_, [&](const std::string& notice) { heard.push_back(notice); }, removed);
  EXPECT_EQ(removed, 3u);
  EXPECT_FALSE(deep.read("junk.TXT"));
  EXPECT_TRUE(deep.make_fifo("pipe.IN")) << "the old one is gone: a new one can be made";
  EXPECT_FALSE(deep.read("X.OUT"));
  EXPECT_TRUE(heard.empty()) << heard.front();
}

}  // namespace
}  // namespace qor

#endif  // !_WIN32
