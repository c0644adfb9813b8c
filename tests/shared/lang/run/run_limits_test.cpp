// The bounds of a client's program: endless loops that print, write a file, add facts, extra
// parameters or EXTRD.DAT records, fill an array or save variables, or only count, and single
// load statements of huge files and folders, each stop at their bound with its error and with
// nothing printed; a run that keeps within the bounds, and any run without them, is left alone;
// one statement whose work grows with the base stops inside itself. What a run writes and answers
// stops at the free-space reserve of a disk made up by the test.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/disk_space.hpp"
#include "platform/fs.hpp"
#include "platform/memory.hpp"
#include "platform/temp_folder.hpp"
#include "platform/time.hpp"
#include "shared/lang/run/run_case.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/stores/extra_store.hpp"
#include "shared/stores/extrd_runtime.hpp"
#include "shared/stores/facts_store.hpp"
#include "support/hostile_programs.hpp"
#include "support/time_bounds.hpp"

namespace qor {
namespace {

// The loop body between "while 1" and "endwhile"; i counts the passes.
std::vector<std::string> endless(const std::vector<std::string>& body) {
  std::vector<std::string> source = {"i = 0", "while 1", "i = i + 1"};
  source.insert(source.end(), body.begin(), body.end());
  source.push_back("endwhile");
  return source;
}

// A data directory's disk with `free` bytes before the run, holding what the run writes there,
// and a box's disk with `box_free` bytes; `total` is the size of both. Every ask is counted.
class FakeDisks {
 public:
  FakeDisks(std::filesystem::path data, std::filesystem::path box, std::uint64_t free,
            std::uint64_t box_free, std::uint64_t total)
      : data_(std::move(data)),
        box_(std::move(box)),
        free_(free),
        box_free_(box_free),
        total_(total) {}

  DiskSpaceQuery query() {
    return [this](const std::filesystem::path& folder) -> Result<platform::DiskSpace> {
      if (folder == box_) {
        ++box_asks;
        return platform::DiskSpace{box_free_, total_};
      }
      if (folder != data_) return fail("no such disk");
      ++data_asks;
      const std::uint64_t held = bytes_in(data_);
      return platform::DiskSpace{held < free_ ? free_ - held : 0, total_};
    };
  }

  static std::uint64_t bytes_in(const std::filesystem::path& folder) {
    std::uint64_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) bytes += entry.file_size();
    }
    return bytes;
  }

  int data_asks = 0;
  int box_asks = 0;

 private:
  std::filesystem::path data_;
  std::filesystem::path box_;
  std::uint64_t free_;
  std::uint64_t box_free_;
  std::uint64_t total_;
};

class RunLimitsTest : public ::testing::Test {
 protected:
  // Empty stores and a data directory of their own for the next run.
  void SetUp() override {
    dir_ = folder_.path() / std::to_string(++runs_);
    ASSERT_TRUE(platform::create_directories(dir_));
    facts_ = FactsStore{};
    facts_.prototypes = parse_fact_prototypes({});
    extra_ = ExtraStore{};
    auto opened = open_extrd_runtime(dir_, false);
    ASSERT_TRUE(opened) << opened.error().message;
    extrd_.emplace(std::move(*opened));
  }

  RunEnvironment environment(const RunLimits& limits) {
    RunEnvironment env;
    env.policy.base_dir = dir_;
    env.stores.facts = &facts_;
    env.stores.extra_store = &extra_;
    env.stores.extrd = &*extrd_;
    env.policy.limits = limits;
    return env;
  }

  RunEnvironment disk_environment(const RunLimits& limits, FakeDisks& disks) {
    RunEnvironment env = environment(limits);
    env.policy.box_dir = box_;
    env.hooks.disk_space = disks.query();
    return env;
  }

  testing::TempFolder folder_;
  int runs_ = 0;
  std::filesystem::path dir_;
  std::filesystem::path box_ = folder_.path() / "box";
  FactsStore facts_;
  ExtraStore extra_;
  std::optional<ExtrdRuntime> extrd_;
};

TEST_F(RunLimitsTest, EndlessLoopsStopAtTheirBound) {
  RunLimits small;
  small.answer_bytes = 4096;
  small.file_bytes = 2048;
  small.additions = 300;
  struct Case {
    const char* what;
    std::vector<std::string> body;
    std::string error;  // the end of the error message
  };
  const Case cases[] = {
      {"print", {"a line of the answer"}, "Пpогpамма пpевысила pазмеp ответа (4 Кбайт)"},
      {"printstr", {"printstr 'x'"}, "Пpогpамма пpевысила pазмеp ответа (4 Кбайт)"},
      {"file",
       {"printstr 'xy' to >> file 'OUT.TXT'"},
       "Пpогpамма пpевысила объем записи в файлы (2 Кбайт)"},
      {"redirect",
       {"f = 'RED.TXT'", "a redirected line >> file f"},
       "Пpогpамма пpевысила объем записи в файлы (2 Кбайт)"},
      {"fact", {"fact zz i"}, "Пpогpамма добавила слишком много фактов (больше 300)"},
      {"extra",
       {"x = [SET('%', i, 1)]"},
       "Пpогpамма добавила слишком много экстpапаpаметpов (больше 300)"},
      {"extrd",
       {"x = [SED(i, 1)]"},
       "Пpогpамма добавила слишком много записей в EXTRD.DAT (больше 300)"},
      {"array", {"x = [a(i, i)]"}, "Пpогpамма заняла слишком много памяти (больше 300 значений)"},
      {"local", {"local x"}, "Пpогpамма заняла слишком много памяти (больше 300 значений)"},
      {"time", {}, "Пpогpамма пpевысила вpемя исполнения (0.05 с)"},
      {"call",
       {"call more", "goto next", ": more", "printed inside a call", "return", ": next"},
       "Пpогpамма пpевысила pазмеp ответа (4 Кбайт)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    RunLimits limits = small;
    if (c.body.empty()) limits.seconds = 0.05;  // a loop that only counts
    RunEnvironment env = environment(limits);
    VariableTable variables = variable_table_new();
    const RunOutput out = testing::run_source(endless(c.body), variables, env);
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->message.ends_with("  " + c.error)) << out.error->message;
    EXPECT_TRUE(out.lines.empty());
    EXPECT_FALSE(out.pending_line);
    // The loop ran before it was stopped, and the stores grew by the bound and one check's worth
    // of instructions at most.
    EXPECT_GT(var_get(variables, 'I', '?').number(), 1);
    EXPECT_LT(facts_.headers.size(), 300 + kLookUpEvery);
    EXPECT_LT(extra_.entries.size(), 300 + kLookUpEvery);
    EXPECT_LT(extrd_->record_count, 300 + kLookUpEvery);
    for (const char* name : {"OUT.TXT", "RED.TXT"}) {
      const auto written = platform::read_file(dir_ / name);
      EXPECT_LE(written ? written->size() : 0, small.file_bytes);
    }
  }
}

// What a load statement reads: a file, or the files F0.DIR, F1.DIR, ... of a folder.
struct LoadCase {
  const char* what;
  std::string statement;
  std::string file;  // the bytes of LF.TXT and B.BIN
  int entries = 0;   // loaddir
  bool passes = false;
};

class LoadLimitsTest : public RunLimitsTest {
 protected:
  // Runs the statement over a fresh data directory, as a client's program or a stored form.
  RunOutput load(const LoadCase& c, const RunLimits& limits, bool client) {
    SetUp();
    for (const char* name : {"LF.TXT", "B.BIN"}) {
      EXPECT_TRUE(platform::write_file(dir_ / name, c.file));
    }
    for (int n = 0; n < c.entries; ++n) {
      EXPECT_TRUE(platform::write_file(dir_ / ("F" + std::to_string(n) + ".DIR"), ""));
    }
    RunEnvironment env = environment(limits);
    env.policy.client_program = client;
    VariableTable variables = variable_table_new();
    return testing::run_source({c.statement}, variables, env);
  }
};

// A load statement stops at the first record past the additions bound, however large its file or
// folder: 299 lines make 301 records (lt.overflow, the lines, lt.N), 299 pieces and lb.N 300,
// 75 entries 301 (four an entry, and ld.N).
TEST_F(LoadLimitsTest, LoadsStopOneRecordPastTheAdditionsBound) {
  RunLimits limits;
  limits.additions = 300;
  const LoadCase cases[] = {
      {"loadtxt within", "loadtxt 'LF.TXT'", std::string(298, '\n'), 0, true},
      {"loadtxt one more", "loadtxt 'LF.TXT'", std::string(299, '\n')},
      {"loadtxt huge", "loadtxt 'LF.TXT'", std::string(400000, '\n')},
      {"loadbin within", "loadbin 'B.BIN'", std::string(299 * 192, 'b'), 0, true},
      {"loadbin huge", "loadbin 'B.BIN'", std::string(2 << 20, 'b')},
      {"loaddir within", "loaddir '*.DIR'", "", 74, true},
      {"loaddir one more", "loaddir '*.DIR'", "", 75},
      {"loaddir huge", "loaddir '*.DIR'", "", 2000},
  };
  for (const LoadCase& c : cases) {
    for (const bool client : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.what << (client ? ", a client's" : ", a form's"));
      const RunOutput out = load(c, limits, client);
      if (c.passes) {
        EXPECT_FALSE(out.error) << out.error->message;
        EXPECT_LE(extrd_->record_count, 300u);
        continue;
      }
      ASSERT_TRUE(out.error);
      EXPECT_TRUE(out.error->message.ends_with(
          "  Пpогpамма добавила слишком много записей в EXTRD.DAT (больше 300)"))
          << out.error->message;
      EXPECT_EQ(extrd_->record_count, 301u);
    }
  }
}

// The reading and listing of a load statement are charged as they go, so its run reads the
// clock within them: past the time bound, not one record is stored.
TEST_F(LoadLimitsTest, LoadsStopWithinTheirReadingAtTheTimeBound) {
  RunLimits limits;
  limits.seconds = 1e-9;  // passed at the first look-up
  const LoadCase cases[] = {
      {"loadtxt", "loadtxt 'LF.TXT'", std::string(400000, '\n')},
      {"loadbin", "loadbin 'B.BIN'", std::string(2 << 20, 'b')},
      {"loaddir", "loaddir '*.DIR'", "", 2000},
  };
  for (const LoadCase& c : cases) {
    for (const bool client : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.what << (client ? ", a client's" : ", a form's"));
      const RunOutput out = load(c, limits, client);
      ASSERT_TRUE(out.error);
      EXPECT_NE(out.error->message.find("Пpогpамма пpевысила вpемя исполнения"), std::string::npos)
          << out.error->message;
      EXPECT_EQ(extrd_->record_count, 0u);
    }
  }
}

// How far the process's peak resident size, as the system counts it, rose while `work` ran: from
// the size of now where the peak can start again, else from the peak so far.
std::uint64_t peak_rise_during(const std::function<void()>& work) {
  const std::uint64_t now = platform::resident_bytes().value_or(0);
  const std::uint64_t floor = platform::reset_peak_resident()
                                  ? now
                                  : std::max(now, platform::peak_resident_bytes().value_or(0));
  work();
  const std::uint64_t peak = platform::peak_resident_bytes().value_or(0);
  return peak > floor ? peak - floor : 0;
}

// A file far larger than the memory a load may take (sparse: it costs the disk nothing) is read
// a piece at a time and cut as it comes: with a file bound that lets it through, a load stops at
// the bound its lines or records pass, having held a piece and the line it was cutting, never the
// file; the file bound itself still refuses it unread.
TEST_F(LoadLimitsTest, AHugeFileIsReadAPieceAtATime) {
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 30;
  constexpr std::uint64_t kFewMegabytes = std::uint64_t{16} << 20;
  struct Case {
    const char* what;
    std::string statement;
    std::uint64_t file_size;  // the file bound
    std::string error;
  };
  const Case cases[] = {
      {"loadtxt, one line of zeros", "loadtxt 'HUGE.BIN'", kHuge * 2,
       "Пpогpамма заняла слишком много памяти (больше 300 значений)"},
      {"loadbin", "loadbin 'HUGE.BIN'", kHuge * 2,
       "Пpогpамма добавила слишком много записей в EXTRD.DAT (больше 300)"},
      {"loadtxt past the file bound", "loadtxt 'HUGE.BIN'", kHuge / 2,
       "Пpогpамма загpузила бы файл HUGE.BIN свеpх 512 Мбайт"},
  };
  for (const Case& c : cases) {
    for (const bool client : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.what << (client ? ", a client's" : ", a form's"));
      SetUp();
      ASSERT_TRUE(platform::write_file(dir_ / "HUGE.BIN", ""));
      std::error_code error;
      std::filesystem::resize_file(dir_ / "HUGE.BIN", kHuge, error);
      ASSERT_FALSE(error) << error.message();
      RunLimits limits;
      limits.additions = 300;
      limits.file_size = c.file_size;
      RunEnvironment env = environment(limits);
      env.policy.client_program = client;
      VariableTable variables = variable_table_new();
      ASSERT_TRUE(platform::peak_resident_bytes());
      RunOutput out;
      EXPECT_LT(
          peak_rise_during([&] { out = testing::run_source({c.statement}, variables, env); }),
          kFewMegabytes);
      ASSERT_TRUE(out.error);
      EXPECT_TRUE(out.error->message.ends_with("  " + c.error)) << out.error->message;
    }
  }
}

TEST_F(RunLimitsTest, PrintLinesCountTheirBytesToTheLastOne) {
  // Each line is "|абв   |": 11 bytes (a Cyrillic letter takes two), 13 with its line end.
  const std::vector<std::string> source = {"t = 'абв'", "|^^^^^t|", "|^^^^^t|"};
  struct Case {
    std::uint64_t bound;
    bool passes;
  };
  const Case cases[] = {
      {26, true},   // both lines exactly
      {25, false},  // the second line's end
      {24, false},  // the second line without its end, exactly
      {16, false},  // inside the second line's field
      {12, false},  // the first line's end
      {3, false},   // inside the first line's field
  };
  for (const Case& c : cases) {
    for (const bool encoded : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.bound << (encoded ? " encoded" : " texts"));
      SetUp();
      RunLimits limits;
      limits.answer_bytes = c.bound;
      RunEnvironment env = environment(limits);
      env.policy.encoded_lines = encoded;
      VariableTable variables = variable_table_new();
      const RunOutput out = testing::run_source(source, variables, env);
      EXPECT_FALSE(out.pending_line);
      if (c.passes) {
        EXPECT_FALSE(out.error) << out.error->message;
        if (encoded) {
          EXPECT_EQ(out.encoded.size(), 20u);  // 8 Cp866 bytes and CR LF each
        } else {
          EXPECT_EQ(out.lines.size(), 2u);
        }
        continue;
      }
      ASSERT_TRUE(out.error);
      EXPECT_NE(out.error->message.find("pазмеp ответа"), std::string::npos) << out.error->message;
      EXPECT_TRUE(out.lines.empty());
      EXPECT_TRUE(out.encoded.empty());
    }
  }
}

TEST_F(RunLimitsTest, RunsWithinTheBoundsOrWithoutThemAreLeftAlone) {
  RunLimits limits;
  limits.answer_bytes = 40;
  limits.additions = 5;
  // 5 facts (each a header and two values) and 3 lines of 10 bytes with their line ends, the last
  // store growth coming in the final instructions, after the last check.
  const std::vector<std::string> source = {
      "for i = 1 to 3",         "0123456789",        "endfor",
      "x = [SET('%', 'p', 1)]", "x = [SED('k', 1)]", "fact zz 1"};
  for (const bool bounded : {true, false}) {
    SCOPED_TRACE(bounded);
    SetUp();
    RunEnvironment env = environment(limits);
    if (!bounded) env.policy.limits.reset();
    VariableTable variables = variable_table_new();
    const RunOutput out = testing::run_source(source, variables, env);
    EXPECT_FALSE(out.error) << out.error->message;
    EXPECT_EQ(out.lines.size(), 3u);
  }
  // One fact more than the bound allows is caught when the run ends.
  SetUp();
  limits.additions = 2;
  RunEnvironment env = environment(limits);
  VariableTable variables = variable_table_new();
  const RunOutput out = testing::run_source({"fact zz 1"}, variables, env);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->message.ends_with("фактов (больше 2)")) << out.error->message;

  // Without bounds an endless print loop is stopped only by its cancel check.
  SetUp();
  env = environment(limits);
  env.policy.limits.reset();
  int asked = 0;
  env.hooks.cancel_check = [&asked] { return ++asked == 3; };
  const RunOutput unbounded =
      testing::run_source(endless({"a line of the answer"}), variables, env);
  EXPECT_FALSE(unbounded.error);
  EXPECT_GT(unbounded.lines.size(), 40u);
}

// The clock is read at the end of a run too: a run shorter than one look-up still passes its
// time bound when it took longer than that.
TEST_F(RunLimitsTest, TheEndOfARunLooksAtTheClock) {
  RunLimits limits;
  limits.seconds = 0;
  RunEnvironment env = environment(limits);
  VariableTable variables = variable_table_new();
  const RunOutput out = testing::run_source({"x = 1", "a line"}, variables, env);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message, "2:1  Пpогpамма пpевысила вpемя исполнения (0 с)");
  EXPECT_TRUE(out.lines.empty());
}

// Each join of an element with itself doubles its text: 24 of them would make texts of 160 MB.
// The long texts count as held values as they are made, so the run stops before the memory goes.
TEST_F(RunLimitsTest, JoinsOfJoinsStopBeforeTheMemoryIsGone) {
  const std::vector<std::string> source = {"[a(1, '0123456789')]", "for i = 1 to 24",
                                           "x = [a(i + 1, [a(i)] + [a(i)])]", "endfor", "done"};
  RunEnvironment env = environment(RunLimits{});
  VariableTable variables = variable_table_new();
  const RunOutput out = testing::run_source(source, variables, env);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message,
            "3:1  Пpогpамма заняла слишком много памяти (больше 200000 значений)");
  EXPECT_LT(var_get(variables, 'I', '?').number(), 24);
  // A few long texts are no matter to a bounded run, and a stored form, unbounded, makes them.
  for (const bool bounded : {true, false}) {
    SCOPED_TRACE(bounded);
    SetUp();
    RunEnvironment run = environment(RunLimits{});
    if (!bounded) run.policy.limits.reset();
    std::vector<std::string> fewer = source;
    fewer[1] = bounded ? "for i = 1 to 12" : "for i = 1 to 18";
    VariableTable fresh = variable_table_new();
    const RunOutput made = testing::run_source(fewer, fresh, run);
    EXPECT_FALSE(made.error) << made.error->message;
    EXPECT_EQ(made.lines, std::vector<std::string>{"done"});
  }
}

// A long text copied again and again, by any built-in or operator that makes a new text of it, is
// counted where the copy is made: the loop stops at the held values' bound, one copy past it at
// most, and the interpreter makes no copy after the one that passed it.
TEST_F(RunLimitsTest, CopiesOfALongTextCountAsTheyAreMade) {
  constexpr std::uint64_t kBound = 2000;
  constexpr std::size_t kText = 16 << 12;  // 16 bytes doubled 12 times
  struct Case {
    const char* what;
    std::string copy;
  };
  const Case cases[] = {
      {"CP", "[CP([a(1)], 2, 99999999)]"},
      {"CRC", "[CRC([a(1)])]"},
      {"DOS", "[DOS([a(1)])]"},
      {"WIN", "[WIN([a(1)])]"},
      {"STRIP", "[STRIP([a(1)])]"},
      {"a join", "[a(1)] + 'x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    RunLimits limits;
    limits.additions = kBound;
    RunEnvironment env = environment(limits);
    VariableTable variables = variable_table_new();
    // The text ends in a blank, which STRIP cuts.
    const RunOutput out = testing::run_source(
        {"[a(1, '0123456789abcde ')]", "for i = 1 to 12", "x = [a(1, [a(1)] + [a(1)])]", "endfor",
         "for k = 1 to 100000", "x = [b(k, " + c.copy + ")]", "endfor", "done"},
        variables, env);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message,
              "6:1  Пpогpамма заняла слишком много памяти (больше 2000 значений)");
    // The doubling made twice the text; every copy counts as much again.
    const double copies = var_get(variables, 'K', '?').number();
    EXPECT_GE(copies, (kBound * kLongTextBytes - 2 * kText) / kText - 1);
    EXPECT_LE(copies, (kBound * kLongTextBytes - kText) / kText + 1);
  }
}

// A single step over a long text (the text a run is handed as "$", 4 MB) charges its reading:
// with the time up from the start the run ends inside it, before the line after it.
TEST_F(RunLimitsTest, StepsOverALongTextEndWithinThemselves) {
  const std::vector<std::vector<std::string>> steps = {
      {"x = [LENGTH($)]"},
      {"x = [PS($, $)]"},
      {"x = [HC($, 1)]"},
      {"x = [TYPE($)]"},
      {"x = ($ = $)"},
      {"x = ($ < $)"},
      {"[a(1, $)]", "[a(2, $)]", "sort array a"},
  };
  for (const std::vector<std::string>& step : steps) {
    SCOPED_TRACE(step.back());
    SetUp();
    RunEnvironment env = environment(RunLimits{});
    env.request.text_argument = make_shared_text(std::string(4 << 20, 'x'));
    std::vector<std::string> source = step;
    source.emplace_back("$ = 1");
    EXPECT_TRUE(testing::ends_within_itself(source, env));
  }
}

// One sort made quadratic by the order of its values (seconds of work in one statement) meets
// the time bound and the cancel check while it sorts. The bound must outlast the lines that fill
// the array in the slowest build on a loaded machine (a sanitizer's build took 50 ms for 4,000 of
// them) and fall well inside the sort in the fastest (an optimised build sorted 2,000 values in
// under 50 ms): 16,000 values, 64 times that sort's work, against one second.
TEST_F(RunLimitsTest, ACostlySortLooksUpWhileItSorts) {
  const std::vector<std::string> source = testing::hostile_sort(16000);
  const std::string sort_line = std::to_string(source.size() - 1);
  RunLimits limits;
  limits.seconds = 1.0;
  RunEnvironment bounded = environment(limits);
  VariableTable variables = variable_table_new();
  const RunOutput timed = testing::run_source(source, variables, bounded);
  ASSERT_TRUE(timed.error);
  EXPECT_EQ(timed.error->message, sort_line + ":1  Пpогpамма пpевысила вpемя исполнения (1 с)");

  // Without bounds only B or Ctrl-C ends it: the check is asked by the clock, not after a count
  // of instructions that the sort never reaches.
  SetUp();
  RunEnvironment unbounded = environment(limits);
  unbounded.policy.limits.reset();
  int asked = 0;
  unbounded.hooks.cancel_check = [&asked] {
    ++asked;
    return true;
  };
  // Long enough that no build sorts it within the cancel interval (comparisons read in place):
  // four times the work of the sort above, which alone outlasts the interval under wine.
  const RunOutput stopped = testing::run_source(testing::hostile_sort(12000), variables, unbounded);
  EXPECT_FALSE(stopped.error) << stopped.error->message;
  EXPECT_TRUE(stopped.lines.empty());
  EXPECT_EQ(asked, 1);
}

constexpr std::uint64_t kMiB = 1 << 20;

constexpr std::uint64_t kLargeDisk = std::uint64_t{1} << 40;

// The disks' tests write thousands of lines a file append each, which on a loaded machine under an
// emulated system takes longer than a run's default minute; time is not what they bound.
RunLimits untimed() {
  RunLimits limits;
  limits.seconds = 24 * 3600.0;
  return limits;
}

const std::string kLine(200, 'x');
const std::string kFileLine = "printstr '" + kLine + "' to >> file 'OUT.TXT'";

TEST_F(RunLimitsTest, WritesAndAnswersStopAtTheDisksReserve) {
  const std::string reserve_error =
      "Пpогpамма заняла бы запас свободного места на диске ({} Мбайт)";
  struct Case {
    const char* what;
    std::vector<std::string> source;
    std::uint64_t reserve;  // 0: the disk's default
    std::uint64_t free;     // on the data directory's disk
    std::uint64_t box_free;
    std::uint64_t total;
    const char* shown;  // the reserve in the error
  };
  constexpr std::uint64_t k10 = 10 * kMiB;
  const Case cases[] = {
      // Endless loops stop at the ask that finds the reserve would be taken.
      {"file", endless({kFileLine}), k10, k10 + 2 * kMiB, kLargeDisk, kLargeDisk, "10"},
      {"redirect", endless({"f = 'RED.TXT'", kLine + " >> file f"}), k10, k10 + 2 * kMiB,
       kLargeDisk, kLargeDisk, "10"},
      {"extrd", endless({"x = [SED(i, 1)]"}), k10, k10 + 2 * kMiB, kLargeDisk, kLargeDisk, "10"},
      {"answer", endless({kLine}), k10, kLargeDisk, k10 + 2 * kMiB, kLargeDisk, "10"},
      // A short run is asked when it ends: what it wrote, and the answer still to be written.
      {"file at the end", {kFileLine}, k10, k10 + 100, kLargeDisk, kLargeDisk, "10"},
      {"answer at the end", {kLine}, k10, kLargeDisk, k10 + 100, kLargeDisk, "10"},
      // The default is a twentieth of the disk in whole megabytes, at most 1024 of them.
      {"default", {kLine}, 0, kLargeDisk, 50 * kMiB, 1024 * kMiB, "51"},
      {"default of a large disk", {kLine}, 0, kLargeDisk, 1023 * kMiB, kLargeDisk, "1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    FakeDisks disks(dir_, box_, c.free, c.box_free, c.total);
    RunLimits limits = untimed();
    limits.disk_reserve = c.reserve;
    RunEnvironment env = disk_environment(limits, disks);
    VariableTable variables = variable_table_new();
    const RunOutput out = testing::run_source(c.source, variables, env);
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(
        out.error->message.ends_with("  " + fmt::format(fmt::runtime(reserve_error), c.shown)))
        << out.error->message;
    EXPECT_TRUE(out.lines.empty());
    EXPECT_FALSE(out.pending_line);
    // A loop that writes comes close to the reserve, and never writes into it.
    if (c.source.size() > 1 && c.free < kLargeDisk) {
      const std::uint64_t written = FakeDisks::bytes_in(dir_);
      EXPECT_LE(written, 2 * kMiB);
      EXPECT_GT(written, kMiB / 2);
    }
  }
}

// A run hands on the box's disk as its last look read it once it ended, after everything it
// wrote, so that its request's answer can be weighed against that reading without asking the disk
// again; a run that passed a bound, or left the box's disk nothing to ask about, hands on nothing,
// and a run that begins forgets any reading of before it.
TEST_F(RunLimitsTest, ARunHandsOnTheBoxsDiskAsItsLastLookReadIt) {
  struct Case {
    const char* what;
    std::vector<std::string> source;
    std::uint64_t answer_bytes;
    bool stopped;
    bool seen;
  };
  const Case cases[] = {
      {"writes, then prints",
       {"for i = 1 to 8000", kFileLine, "endfor", kLine}, 64 << 20, false, true},
      {"prints, then writes",
       {kLine, "for i = 1 to 8000", kFileLine, "endfor"}, 64 << 20, false, true},
      {"past a bound", endless({kLine}), 4096, true, false},
      {"nothing to ask about", {"x = 1"}, 64 << 20, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    RunLimits limits = untimed();
    limits.disk_reserve = 10 * kMiB;
    limits.answer_bytes = c.answer_bytes;
    RunEnvironment env = environment(limits);
    env.policy.box_dir = box_;
    // The data directory and the box on one disk, which what the run writes fills.
    env.hooks.disk_space = [this](const std::filesystem::path&) -> Result<platform::DiskSpace> {
      return platform::DiskSpace{kLargeDisk - FakeDisks::bytes_in(dir_), kLargeDisk};
    };
    std::vector<std::optional<platform::DiskSpace>> seen = {platform::DiskSpace{1, 1}};
    env.hooks.box_space_seen = [&](const std::optional<platform::DiskSpace>& space) {
      seen.push_back(space);
    };
    VariableTable variables = variable_table_new();
    const RunOutput out = testing::run_source(c.source, variables, env);
    EXPECT_EQ(out.error.has_value(), c.stopped);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_FALSE(seen[1]);
    ASSERT_EQ(seen.back().has_value(), c.seen);
    if (c.seen) {
      EXPECT_EQ(seen.back()->free_bytes, kLargeDisk - FakeDisks::bytes_in(dir_));
    }
  }
}

// The texts a run keeps in the stores count by their bytes: one long text is as many items as the
// short ones it equals, in a fact, an extra parameter, or one that PLUS grows step by step.
TEST_F(RunLimitsTest, TheStoresCountTheBytesOfTheirTexts) {
  struct Case {
    const char* what;
    std::vector<std::string> source;
    std::size_t text;   // the bytes of the run's text argument
    const char* error;  // the end of the error; none: the run passes
  };
  const Case cases[] = {
      {"a long text in a fact",
       {"x = [a(1, $)]", "fact zz [a(1)] 1"},
       200 << 10,
       "фактов (больше 300)"},
      {"in an extra parameter",
       {"x = [SET(%, 'p', $)]"},
       200 << 10,
       "экстpапаpаметpов (больше 300)"},
      {"grown by PLUS",
       {"for i = 1 to 1000", "x = [PLUS(%, 'p', $)]", "endfor"},
       512,
       "экстpапаpаметpов (больше 300)"},
      {"within the bound",
       {"x = [a(1, $)]", "fact zz [a(1)] 1", "x = [SET(%, 'p', $)]", "for i = 1 to 100",
        "x = [PLUS(%, 'q', 'ab')]", "endfor"},
       100 << 10,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    RunLimits limits;
    limits.additions = 300;
    RunEnvironment env = environment(limits);
    env.request.text_argument = make_shared_text(std::string(c.text, 'x'));
    VariableTable variables = variable_table_new();
    const RunOutput out = testing::run_source(c.source, variables, env);
    if (c.error == nullptr) {
      EXPECT_FALSE(out.error) << out.error->message;
      continue;
    }
    ASSERT_TRUE(out.error);
    // A text the run itself holds or makes counts against the values it holds by the same
    // measure, so that bound may be the one met first; the store's count is what stops it when
    // the run holds no copy (the extra parameter's case).
    const bool held = out.error->message.ends_with("(больше 300 значений)") &&
                      std::string_view(c.what) != "in an extra parameter";
    EXPECT_TRUE(out.error->message.ends_with(c.error) || held) << out.error->message;
  }
}

// What runs keep in the stores is written into the base image at the stop: each run leaves room
// for all of it on the data directory's disk beside the reserve, so the runs that each keep their
// bounds stop once together they would take it; a run that only prints is not held back for it.
TEST_F(RunLimitsTest, WhatTheStoresKeepMeetsTheDisksReserveAcrossRuns) {
  const std::string reserve_error =
      "  Пpогpамма заняла бы запас свободного места на диске (10 Мбайт)";
  struct Case {
    const char* what;
    std::string keep;  // keeps 100 KB in the image at each of its 8 passes, r the run's number
  };
  const Case cases[] = {{"facts", "fact zz [a(1)] i"},
                        {"extra parameters", "x = [SET(%, r * 10 + i, $)]"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    FakeDisks disks(dir_, box_, 10 * kMiB + 5 * kMiB, kLargeDisk, kLargeDisk);
    RunLimits limits = untimed();
    limits.disk_reserve = 10 * kMiB;
    RunEnvironment env = disk_environment(limits, disks);
    env.request.text_argument = make_shared_text(std::string(100 << 10, 'x'));
    const auto run = [&](const std::vector<std::string>& source) {
      VariableTable variables = variable_table_new();
      return testing::run_source(source, variables, env);
    };
    int kept = 0;
    std::optional<RunError> refused;
    for (; kept < 5 && !refused; ++kept) {
      refused =
          run({fmt::format("r = {}", kept), "x = [a(1, $)]", "for i = 1 to 8", c.keep, "endfor"})
              .error;
    }
    // Three runs keep 2.4 MB, whose image takes 4.8 MB of the 5 MB left beside the reserve: it is
    // written beside the one before it, and the next beside it. The fourth is refused.
    ASSERT_TRUE(refused);
    EXPECT_EQ(kept, 4);
    EXPECT_TRUE(refused->message.ends_with(reserve_error)) << refused->message;
    EXPECT_FALSE(run({"a line of the answer"}).error);
    const RunOutput written = run({kFileLine});
    ASSERT_TRUE(written.error);
    EXPECT_TRUE(written.error->message.ends_with(reserve_error)) << written.error->message;
  }
}

// A statement whose work grows with the base ends the run inside itself once the run's time is
// up; over a small base it finishes first.
TEST_F(RunLimitsTest, CostlyStatementsEndWithinThemselves) {
  AccountTree chart;
  const auto facts = [this](int n, bool dates_in_order) {
    facts_.current_year = 2024;
    for (int i = 0; i < n; ++i) {
      const std::vector<ExprValue> values = {ExprValue::of_text("zz"),
                                             ExprValue(static_cast<double>(n - i))};
      ASSERT_TRUE(append_fact(facts_, 2024, 1, dates_in_order ? 1 : 1 + i % 2, values));
    }
  };
  struct Case {
    const char* what;
    std::vector<std::string> source;  // "$ = 1" right after the costly statement
    std::function<void(int)> base;    // n items for the statement to work through
    int large;
  };
  const Case cases[] = {
      {"a facts query",
       {"rewind facts", "total zz ?n", "$ = 1"},
       [&](int n) { facts(n, true); },
       20000},
      {"the sort of the selection",
       {"rewind facts", "select zz ??", "sort buffer 2", "$ = 1"},
       [&](int n) { facts(n, true); },
       300},
      {"a range of dates out of order",
       {"rewind facts 1.02, 1.02", "$ = 1"},
       [&](int n) { facts(n, false); },
       20000},
      {"the removal of a report's extra parameters",
       {"array %", "$ = 1"},
       [this](int n) {
         for (int i = 0; i < n; ++i) {
           ASSERT_TRUE(set_extra_value(extra_, fmt::format("p{} %", i), "", 1.0, 0, 0));
         }
       },
       5000},
      {"the keys of an account loop",
       {"# 50 sort 1", "$ = 1", "#"},
       [&](int n) { chart = testing::chart_with_subaccounts(n); },
       1000},
  };
  for (const Case& c : cases) {
    for (const int n : {3, c.large}) {
      SCOPED_TRACE(::testing::Message() << c.what << ", " << n);
      SetUp();
      c.base(n);
      RunEnvironment env = environment(RunLimits{});
      env.stores.account_tree = &chart;
      EXPECT_EQ(testing::ends_within_itself(c.source, env), n == c.large);
    }
  }
}

TEST_F(RunLimitsTest, RunsThatLeaveTheReserveAreLeftAloneAndAskSeldom) {
  constexpr std::uint64_t k10 = 10 * kMiB;
  RunLimits limits = untimed();
  limits.disk_reserve = k10;
  {
    // 12000 lines of 202 bytes into a file and as many into the answer: about five asks of each
    // disk, not one at every write.
    FakeDisks disks(dir_, box_, k10 + 6 * kMiB, k10 + 6 * kMiB, kLargeDisk);
    RunEnvironment env = disk_environment(limits, disks);
    VariableTable variables = variable_table_new();
    const RunOutput out =
        testing::run_source({"for i = 1 to 12000", kFileLine, kLine, "endfor"}, variables, env);
    EXPECT_FALSE(out.error) << out.error->message;
    EXPECT_EQ(out.lines.size(), 12000u);
    EXPECT_GT(FakeDisks::bytes_in(dir_), 2 * kMiB);
    EXPECT_GE(disks.data_asks, 2);
    EXPECT_LE(disks.data_asks, 6);
    EXPECT_LE(disks.box_asks, 6);
  }
  // Unbounded (a stored form), or on disks that cannot be asked, nothing is held back.
  for (const bool bounded : {false, true}) {
    SCOPED_TRACE(bounded);
    SetUp();
    FakeDisks full(dir_, box_, 0, 0, kLargeDisk);
    RunEnvironment env = disk_environment(limits, full);
    if (bounded) {
      env.hooks.disk_space = [](const std::filesystem::path&) -> Result<platform::DiskSpace> {
        return fail("no disk");
      };
    } else {
      env.policy.limits.reset();
    }
    VariableTable variables = variable_table_new();
    const RunOutput out = testing::run_source({kFileLine, kLine}, variables, env);
    EXPECT_FALSE(out.error) << out.error->message;
    EXPECT_EQ(full.data_asks + full.box_asks, 0);
  }
}

// The cancel check answers the B requests of other clients and looks at what they changed in the
// box: however long it takes, that time is not the run's. A run of little work whose checks take
// longer than its bound together ends with its result; the same run passes a bound shorter than
// its own work.
TEST_F(RunLimitsTest, TheTimeOfTheCancelCheckIsNotTheRuns) {
  // Some 150000 instructions, a check among them: about 60 ms of work in the sanitizer build,
  // under a bound far above it.
  constexpr auto kQuietWork = std::chrono::milliseconds(100);
  RunLimits limits;
  limits.seconds = testing::seconds_not_met(kQuietWork);
  RunEnvironment env = environment(limits);
  int asked = 0;
  double slow = 0;  // seconds the checks took
  env.hooks.cancel_check = [&] {
    ++asked;
    // The first check as slow as one over a box that others filled: longer than the bound.
    if (slow == 0) {
      const std::int64_t until =
          platform::monotonic_ns() + static_cast<std::int64_t>(limits.seconds * 1.1e9);
      while (platform::monotonic_ns() < until) {
      }
      slow = limits.seconds * 1.1;
    }
    return false;
  };
  const std::vector<std::string> source = {"for k = 1 to 150000", "endfor", "done"};
  VariableTable variables = variable_table_new();
  const RunOutput out = testing::run_source(source, variables, env);
  EXPECT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(out.lines, std::vector<std::string>{"done"});
  EXPECT_GE(asked, 1);
  EXPECT_GT(slow, limits.seconds);

  SetUp();
  limits.seconds = 1e-9;
  env = environment(limits);
  env.hooks.cancel_check = [] { return false; };
  variables = variable_table_new();
  const RunOutput bounded = testing::run_source(source, variables, env);
  ASSERT_TRUE(bounded.error);
  EXPECT_NE(bounded.error->message.find("Пpогpамма пpевысила вpемя исполнения"), std::string::npos)
      << bounded.error->message;
}

}  // namespace
}  // namespace qor
