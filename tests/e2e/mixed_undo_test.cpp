// A request of many O and D lines in one month, through a real box, whose last line fails: its
// undo mixes the kinds of record a change keeps (pieces of the month file, its length, a whole
// copy at an inflation or past the bound of pieces) and must give back every byte of the month,
// every balance and the operation index, and leave no record of the request in the registry.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "platform/fault_seam.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/encoding.hpp"
#include "support/fault_sweep.hpp"
#include "support/file_text.hpp"
#include "support/server_process.hpp"
#include "support/wait.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using qor::testing::ServerProcess;
using qor::testing::TempFolder;

constexpr std::string_view kFails = "O MC=13";
constexpr std::string_view kFailed = "E-70: номеp месяца вне диапазона 1..12\r\n";

struct MixCase {
  const char* name;
  // Every `blank_every`-th record of March from the seventh on is a deleted operation's blank.
  int blank_every;
  std::vector<std::string> lines;  // the request before its failing line
};

void PrintTo(const MixCase& mix, std::ostream* out) { *out << mix.name; }

// March: a group of two on day 3 (CAAA-003 is its member) among 80 operations on days 2 to 13.
constexpr int kOperations = 80;

TestBase march_base() {
  TestBase base;
  base.year = 2024;
  base.users = {{"CLERK", "K1", {"P", "T ·ALL·", "R ALL"}}};
  base.accounts = {{"50", "Касса", 0.0, {}}, {"51", "Банк", 0.0, {}}};
  // The group's records post as kinds of their own, each from an account to itself.
  base.operation_kinds = {cas_group("Sales", {cas_kind("Cash", {"50 51"})}),
                          cas_kind("{", {"50 50"}), cas_kind("}", {"50 50"})};
  const std::vector<std::string> cash = {"Sales", "Cash"};
  base.operations = {{3, 2, cash, 10.0, "old", "CLERK", 0},
                     {3, 3, {"{"}, 2.0, "group", "CLERK", 0},
                     {3, 3, cash, 20.0, "member", "CLERK", 0},
                     {3, 3, cash, 30.0, "member", "CLERK", 0},
                     {3, 3, {"}"}, 0.0, "group", "CLERK", 0}};
  for (int i = static_cast<int>(base.operations.size()); i < kOperations; ++i) {
    base.operations.push_back({3, 4 + i / 8, cash, 1.0 + i, "old", "CLERK", 0});
  }
  return base;
}

// The lines of `count` O inside March, each on a day among the old ones.
std::vector<std::string> inside(int count, int day) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    lines.push_back(fmt::format("O DC={} {} ·Sales·Cash···inside {}·", day + i % 9, 100 + i, i));
  }
  return lines;
}

std::vector<std::string> joined(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const std::string kAtEnd = "O DC=20 7 ·Sales·Cash···end·";

const MixCase kMixes[] = {
    // The blanks near day 4 are taken by the first O lines (pieces), the next finds none and
    // inflates the
    // month (a whole copy after the pieces); D, an O at the end and a replacement follow.
    {"PiecesThenInflation", 30,
     joined({inside(4, 4), {"D CAAA-003", kAtEnd, "O KEY=CAAA-010 9 ·Sales·Cash···replaced·"}})},
    // A month with a blank after every other record: each O inside writes a piece, past the
    // bound of pieces the month is copied whole, and D and a replacement follow.
    {"PastTheBoundOfPieces", 2,
     joined({inside(40, 4), {"D CAAA-003", "O KEY=CAAA-012 3 ·Sales·Cash···replaced·"}})},
    // The month's length saved first (an O at its end), then pieces are asked for.
    {"AppendThenInside", 10, joined({{kAtEnd}, inside(2, 4), {"D CAAA-003"}})},
    // Pieces first, then an append (the file saved whole over its pieces), then pieces again.
    {"InsideThenAppendThenInside", 10,
     joined({inside(2, 4),
             {"D CAAA-003", kAtEnd},
             inside(2, 6),
             {"O KEY=CAAA-016 4 ·Sales·Cash···replaced·"}})},
    // Replacements and deletions alone.
    {"ReplacementsAndDeletions",
     10,
     {"O KEY=CAAA-008 4 ·Sales·Cash···replaced·", "D CAAA-003", "D CAAA-009",
      "O KEY=CAAA-011 5 ·Sales·Cash···replaced·", "D CAAA-012"}},
};

class MixedUndo : public ::testing::TestWithParam<MixCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(write_test_base(march_base(), data()));
    auto index = build_operation_index(data(), 2024);
    ASSERT_TRUE(index.has_value()) << index.error().message;
    // Blanks only where no group is, and never the last operation, which holds the greatest key.
    for (int a = 6; a < kOperations - 1; a += GetParam().blank_every) {
      ASSERT_TRUE(blank_journal_record(*index, 3, a).has_value());
    }

    start();
  }

  void start() {
    server_.emplace(
        std::vector<std::string>{data().string(), box().string(), "--date", "2024-03-25"},
        folder_.path() / fmt::format("run{}", ++runs_));
    ASSERT_TRUE(qor::testing::wait_for_state(data(), "serving")) << server_->err();
  }

  fs::path data() const { return folder_.path() / "data"; }
  fs::path box() const { return folder_.path() / "box"; }
  Bytes march() const {
    auto bytes = platform::read_file(data() / "202403.F4Z");
    return bytes ? *bytes : Bytes();
  }
  // Whether the registry and the kept copies beside it hold no request: a request's records are
  // dropped after its answer is out.
  bool registry_empty() const {
    return qor::testing::wait_for([&] { return registry().empty(); });
  }
  // The registry's lines and the folders of kept copies beside it.
  std::string registry() const {
    std::string text;
    if (auto bytes = platform::read_file(data() / "_TXNREG_.QOR")) {
      text.assign(bytes->begin(), bytes->end());
    }
    // The server prunes the folder while it is read: a walk cut short reads as not empty, so
    // that the wait looks again.
    std::error_code error;
    fs::recursive_directory_iterator entry(data() / "_TXNREG_.DIR", error);
    for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
      text += "kept " + entry->path().filename().string() + "\n";
    }
    if (error && error != std::errc::no_such_file_or_directory) text += "?unread\n";
    if (error == std::errc::no_such_file_or_directory &&
        platform::exists(data() / "_TXNREG_.DIR")) {
      text += "?unread\n";
    }
    return text;
  }

  std::string ask(const std::vector<std::string>& directives) {
    Bytes request;
    for (const std::string& d : directives) request += qor::testing::request_line("CLERK", "K1", d);
    auto answer = qor::testing::ask_box(box(), fmt::format("R{}", ++asked_), request);
    return answer ? cp866_to_string(*answer) : std::string("<no answer>");
  }
  std::string balances() { return ask({"R __SYS001"}) + ask({"R __SYS003 ·50·"}); }

  TempFolder folder_;
  std::optional<ServerProcess> server_;
  int asked_ = 0;
  int runs_ = 0;
};

TEST_P(MixedUndo, AFailingLastLineGivesEverythingBack) {
  const MixCase& mix = GetParam();
  const std::string reports = balances();
  ASSERT_EQ(reports.find("E-"), std::string::npos) << reports;
  const Bytes before = march();
  ASSERT_TRUE(registry_empty()) << registry();

  std::vector<std::string> lines = mix.lines;
  lines.emplace_back(kFails);
  EXPECT_EQ(ask(lines), kFailed);
  EXPECT_EQ(march(), before);
  EXPECT_TRUE(registry_empty()) << registry();
  EXPECT_EQ(balances(), reports);
  // The index came back with the file: the next operation takes the next number of the base.
  EXPECT_EQ(ask({"O 5 ·Sales·Cash···after·"}), fmt::format("CAAA-{:03} ", kOperations + 1));

  // The same request without its failing line commits and leaves no record behind; a start
  // after it reads the month as the server left it.
  const std::string committed = ask(mix.lines);
  EXPECT_EQ(committed.find("E-"), std::string::npos) << committed;
  EXPECT_TRUE(registry_empty()) << registry();
  const Bytes kept = march();
  const std::string served = balances();
  EXPECT_EQ(served.find("E-"), std::string::npos) << served;
  EXPECT_EQ(server_->stop(), 0) << server_->err();
  start();
  EXPECT_EQ(march(), kept);
  EXPECT_EQ(balances(), served);
}

// What a request of many D lines registers for its undo stays bounded: the month keeps at most
// its bound of pieces and then one copy, and a document that is not there (most operations have
// none) is neither removed nor registered, where each D once added two records, each a rewrite
// of the whole registry, so that a long request of D lines cost the square of its length.
TEST(UndoRecords, ARequestOfManyDeletionsRegistersBoundedRecords) {
  if (!platform::kFaultSeam) GTEST_SKIP() << "built without the fault seam (QOR_FAULT_SEAM)";
  TempFolder folder;
  const fs::path data = folder.path() / "data";
  const fs::path box = folder.path() / "box";
  const fs::path trace = folder.path() / "calls.txt";
  TestBase base = march_base();
  ASSERT_TRUE(write_test_base(base, data));
  // One operation has its document, which D takes away and the undo would put back.
  ASSERT_TRUE(platform::create_directories(data / "TXA" / "C-MAR"));
  ASSERT_TRUE(platform::write_file(data / "TXA/C-MAR/CAAA-040.TXA", to_cp866_bytes("док\r\n")));
  qor::testing::FaultPlan plan;
  plan.trace = trace;
  ServerProcess server({data.string(), box.string(), "--date", "2024-03-25"}, folder.path() / "run",
                       qor::testing::fault_environment(plan));
  ASSERT_TRUE(qor::testing::wait_for_state(data, "serving")) << server.err();
  Bytes request;
  constexpr int kDeleted = 60;
  for (int i = 0; i < kDeleted; ++i) {
    request += qor::testing::request_line("CLERK", "K1", fmt::format("D CAAA-{:03}", 11 + i));
  }
  auto answer = qor::testing::ask_box(box, "MANY", request);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(cp866_to_string(*answer).find("E-"), std::string::npos) << cp866_to_string(*answer);
  EXPECT_FALSE(platform::exists(data / "TXA/C-MAR/CAAA-040.TXA"));
  EXPECT_EQ(server.stop(), 0) << server.err();
  const std::string calls = qor::testing::read_text(trace);
  std::size_t registry_writes = 0;
  for (std::size_t at = calls.find("write "); at != std::string::npos;
       at = calls.find("write ", at + 1)) {
    const std::size_t end = calls.find('\n', at);
    if (calls.substr(at, end - at).ends_with("_TXNREG_.TMP")) ++registry_writes;
  }
  // The folder, 32 pieces, one whole copy, the document's two files, the answer and the drop.
  EXPECT_LE(registry_writes, 45u) << calls;
}

INSTANTIATE_TEST_SUITE_P(Requests, MixedUndo, ::testing::ValuesIn(kMixes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor
