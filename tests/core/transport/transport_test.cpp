#include "core/transport/transport.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "core/box/answer_files.hpp"
#include "core/box/box_scan.hpp"
#include "core/box/box_walk.hpp"
#include "core/box/request_intake.hpp"
#include "core/test_users.hpp"
#include "core/txn/txn_delivery.hpp"
#include "core/txn/txn_folder.hpp"
#include "core/txn/txn_recovery.hpp"
#include "core/txn/txn_registry.hpp"
#include "platform/fs.hpp"
#include "platform/memory.hpp"
#include "platform/temp_folder.hpp"
#include "shared/banner.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/encoding.hpp"
#include "support/answer_steps.hpp"
#include "support/box_pass.hpp"
#include "support/file_text.hpp"
#include "support/held_answers.hpp"
#include "support/skips.hpp"
#include "support/test_dispatcher.hpp"
#include "support/txn_probe.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using testing::test_user;

using namespace testing::box_lines;

const auto read_text = testing::read_text_or_missing;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  if (auto entries = platform::list_directory(folder)) {
    for (const auto& entry : *entries) names.push_back(entry.name);
  }
  return names;
}

class TransportTest : public testing::BoxPassTest {
 protected:
  void SetUp() override {
    TestBase base;
    base.accounts = {{"01", "Основные средства", 0.0, {}}, {"50", "Касса", 0.0, {}}};
    base.operation_kinds = {cas_kind("Приход", {"Д50 К01"})};
    serve(base);
  }

  fs::path put(std::string_view name, std::string_view content) {
    return folder_.write("box/" + std::string(name), content);
  }
};

TEST_F(TransportTest, AnswersOfWholeRequests) {
  const std::string banner = std::string(kServerBanner) + "\r\n";
  struct Case {
    std::string name;
    std::string content;
    std::string answer;
    std::size_t logged;
  };
  const std::vector<Case> cases = {
      {"empty", "", "", 0},
      {"unknown", req("nobody", "K1", "V") + "\r\n" + admin("V"),
       cp866("E-03: доступ запpещен\r\n"), 1},
      {"wrong_key", req("ADMIN", "k1", "V"), cp866("E-03: доступ запpещен\r\n"), 1},
      {"empty_line", "\r\n" + admin("V"), cp866("E-03: доступ запpещен\r\n"), 1},
      {"two", admin("V") + "\xFF" + req("Clerk", "K2", "v"), banner + banner, 2},
      // The second line stops the request: only its answer is delivered, the third never runs.
      {"stopped", admin("W ON") + "\n" + admin("V") + "\n" + admin("V"),
       cp866("E-94: сеpвеp находится в состоянии W ON\r\n"), 2},
  };
  for (const Case& c : cases) put(c.name + ".in", c.content);
  EXPECT_EQ(pass(), cases.size());
  for (const Case& c : cases) {
    EXPECT_EQ(read_text(box_ / (c.name + ".OUT")), c.answer) << c.name;
  }
  // Only the answers are left: the update markers follow only changes that are kept, and the
  // stopped request's W ON was undone.
  EXPECT_EQ(names_in(box_).size(), cases.size());
  EXPECT_EQ(log_.size(), [&] {
    std::size_t n = 0;
    for (const Case& c : cases) n += c.logged;
    return n;
  }());
  EXPECT_EQ(d_.marks.w_on, 0) << "the stopped request's W ON was rolled back";
  EXPECT_TRUE(notices_.empty());
  EXPECT_TRUE(fs::is_directory(box_) && !fs::exists(box_ / kTxnRootName));
}

int trims = 0;  // counted by the trim hook, a plain function

TEST_F(TransportTest, ARequestThatLeftTheServerMuchLargerHandsItsMemoryBack) {
  // Wine's heap gives what the run freed back by itself: the server is not left larger, and no
  // trim is asked for.
  QOR_SKIP_UNDER_WINE("the heap gives freed memory back by itself");
  // The C library's heap of the Windows build returns large blocks by itself when they are freed:
  // the server is never left larger, and no trim is asked for.

  platform::set_memory_trim_hook([] { ++trims; });
  d_.knowledge.users.front().forms = {"ALL"};  // client programs
  put("small.in", admin("G ·") + "\r\nx = 1\r\nready\r\n");
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(read_text(box_ / "small.OUT"), "ready\r\n");
  EXPECT_EQ(trims, 0);
  // 150000 texts of 251 characters, held in an array until the run ends: some 40 MB.
  put("large.in", admin("G ·") +
                      "\r\nt = ''\r\nfor j = 1 to 250\r\nt = t + 'x'\r\nendfor\r\n"
                      "for i = 1 to 150000\r\nx = [a(i, t + 'y')]\r\nendfor\r\nready\r\n");
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(read_text(box_ / "large.OUT"), "ready\r\n");
  EXPECT_EQ(trims, 1);
  // Measured from where the trim left the server, the next small request needs none.
  put("again.in", admin("G ·") + "\r\nx = 1\r\nready\r\n");
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(trims, 1);
  platform::set_memory_trim_hook(nullptr);
}

// A C line makes the rest of the request its program: the empty line after it never runs as a
// directive (as one it would be refused with E-03), whatever C answers.
TEST_F(TransportTest, LinesAfterCAreItsProgram) {
  d_.knowledge.users[0].forms = {"ALL"};
  put("p.IN", admin("V") + "\n" + admin("C") + "\n\n");
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(log_.size(), 2u);
  EXPECT_EQ(read_text(box_ / "p.OUT").find(cp866("E-03: доступ запpещен")), std::string::npos);
}

TEST_F(TransportTest, RequestLogEntries) {
  put("a.IN", req("clerk", "K2", "v") + "\n" + req("ev//010//il", "x", "e 2"));
  EXPECT_EQ(pass(), 1u);
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0].user_name, "CLERK");
  EXPECT_EQ(log_[0].directive, "V");
  EXPECT_FALSE(log_[0].error.has_value());
  // A control byte that came through an escape never reaches the log as such.
  EXPECT_EQ(log_[1].user_name, "EV\\x0AIL");
  EXPECT_EQ(log_[1].directive, "E 2");
  EXPECT_EQ(log_[1].error, std::optional<std::string>("E-03: доступ запpещен"));
}

// The decision to open a request transaction reads the lines as they are run: a W hidden behind
// an escape or after a 0xFF line end still gets its snapshot, so its change is undone.
TEST_F(TransportTest, ChangingDirectiveFoundAsItRuns) {
  const std::vector<std::string> requests = {
      admin("//087// ON") + "\n" + admin("V"),
      admin("V") + "\xFF" + admin("W ON") + "\n" + admin("V"),
  };
  for (const std::string& content : requests) {
    put("r.IN", content);
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(read_text(box_ / "r.OUT"), cp866("E-94: сеpвеp находится в состоянии W ON\r\n"));
    EXPECT_EQ(d_.marks.w_on, 0);
  }
}

// A change's duties are done once a request: the operation kinds are compiled against a chart
// the A lines changed before the next line that posts against them (the O) and at the request's
// end, not after every A, and the update markers are written once its changes are kept, not by
// each line that asks for them.
TEST_F(TransportTest, TheDutiesOfAChangeAreDoneOnceARequest) {
  d_.knowledge.users.front().branches = {{"ALL", "", ""}};
  struct Seen {
    const CasTree* kinds;
    bool marked;
  };
  std::vector<Seen> seen;
  d_.services.request_log_sink = [&](const RequestLogEntry&) {
    seen.push_back({d_.knowledge.cas_tree.get(), fs::exists(box_ / "UPTI")});
  };
  const CasTree* before = d_.knowledge.cas_tree.get();
  // With the recount off the O is entered unposted.
  put("a.IN", admin("A E ·50·N2=·Наличные·") + "\n" + admin("A E ·01·NP1=·Износ·") + "\n" +
                  admin("P !") + "\n" + admin("P -") + "\n" + admin("O 5 ·Приход·") + "\n" +
                  admin("A E ·50·BA=5") + "\n" + admin("V"));
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(read_text(box_ / "a.OUT").find("E-"), std::string::npos);
  ASSERT_EQ(seen.size(), 7u);
  for (std::size_t k : {0, 1, 2, 3}) EXPECT_EQ(seen[k].kinds, before) << k;
  EXPECT_NE(seen[4].kinds, before);  // compiled once, before the O
  EXPECT_EQ(seen[5].kinds, seen[4].kinds);
  EXPECT_EQ(seen[6].kinds, seen[4].kinds);                // V uses no kinds
  EXPECT_NE(d_.knowledge.cas_tree.get(), seen[6].kinds);  // and once at the request's end
  for (const Seen& line : seen) EXPECT_FALSE(line.marked);
  EXPECT_TRUE(fs::exists(box_ / "UPTI"));
  EXPECT_EQ(d_.marks.kinds_behind_chart, 0);
}

// A compile error of the kinds after the request's changes undoes the request, answered as an
// internal error.
TEST_F(TransportTest, AKindThatNoLongerCompilesAfterTheChangesUndoesTheRequest) {
  ASSERT_TRUE(platform::write_file(data_ / "freeacnt", std::string_view()));
  ASSERT_TRUE(platform::write_file(data_ / "LIBRARY.RPT", std::string_view("if a\r\n")));
  put("a.IN", admin("A ·50·501·Один·") + "\n" + admin("V"));
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(read_text(box_ / "a.OUT"), cp866("E-04: внутpенняя ошибка сеpвеpа\r\n"));
  EXPECT_FALSE(find_account(*d_.knowledge.accounts, "501"));
  EXPECT_EQ(d_.marks.kinds_behind_chart, 0);
  EXPECT_FALSE(fs::exists(box_ / "UPTI"));
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_NE(notices_[0].find("Виды операций не компилируются"), std::string::npos) << notices_[0];
}

// A request not written in Cp866 with 0xFA separators keeps the answer of an unknown user and its
// own log line; one notice, limited per client and finding, says what the server found there.
TEST_F(TransportTest, ARequestThatIsNotCp866IsAnsweredAsBeforeAndNoticedOnce) {
  const std::string denied = cp866("E-03: доступ запpещен\r\n");
  // This file's texts are UTF-8: the "·" here is the two bytes C2 B7.
  put("utf8.IN", "admin·K1·h·V\r\n");
  put("blanks.IN", "admin K1 h V\r\n");
  put("wrongkey.IN", req("admin", "K9", "V"));
  EXPECT_EQ(pass(), 3u);
  for (const char* name : {"utf8", "blanks", "wrongkey"}) {
    EXPECT_EQ(read_text(box_ / (std::string(name) + ".OUT")), denied) << name;
  }
  ASSERT_EQ(log_.size(), 3u);
  for (const RequestLogEntry& entry : log_) EXPECT_EQ(entry.error, "E-03: доступ запpещен");
  ASSERT_EQ(notices_.size(), 2u) << "a wrong key is nothing to tell";
  std::sort(notices_.begin(), notices_.end());
  EXPECT_EQ(notices_[0],
            "Транспорт: запрос blanks не в Cp866 с разделителями 0xFA (нет разделителей) — "
            "пользователь не найден, ответ E-03");
  EXPECT_EQ(notices_[1],
            "Транспорт: запрос utf8 не в Cp866 с разделителями 0xFA (байты UTF-8) — "
            "пользователь не найден, ответ E-03");

  // The same client again is not noticed again; another client is.
  notices_.clear();
  put("utf8.IN", "admin·K1·h·V\r\n");
  put("other.IN", "admin·K1·h·V\r\n");
  EXPECT_EQ(pass(), 2u);
  EXPECT_EQ(read_text(box_ / "utf8.OUT"), denied);
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_NE(notices_[0].find("запрос other "), std::string::npos) << notices_[0];
  EXPECT_EQ(log_.size(), 5u);
}

// Every mark changed from what the dispatcher holds.
DispatcherMarks every_mark_changed(DispatcherMarks marks) {
  marks.w_on = 1;
  marks.w_off_requested = 1;
  marks.w_down_requested = 1;
  marks.recount_off = 1;
  marks.o_entry_memory = OEntryMemory{true, 3, 5};
  var_set_number(marks.date_variables, U'Z', U'Z', 3.0);
  marks.month_current.fill(1);
  marks.balances_stale = marks.balances_stale == 0 ? 1 : 0;
  marks.rebuild_loaded_a = 1;
  marks.rebuild_loaded_b = 1;
  marks.rebuild_error = "ошибка";
  marks.rebuild_phase.rebuilding = true;
  marks.rebuild_phase.percent = 55;
  marks.acnt_dirty = 1;
  marks.acnt_changed_ms += 1000;
  marks.account_count += 7;
  marks.kinds_behind_chart = 1;
  return marks;
}

// The rollback of a failed request puts the marks back whole: whatever its lines set among them
// is as it was before the request, a mark added later among them too.
TEST_F(TransportTest, AFailedRequestLeavesEveryMarkAsItWas) {
  const DispatcherMarks before = d_.marks;
  const DispatcherMarks changed = every_mark_changed(before);
  ASSERT_NE(changed, before);
  // Each line of the request sets every mark once it ran: W ON opens the request's transaction
  // and touches its batch, and V is refused while W ON holds, which stops the request.
  d_.services.request_log_sink = [&](const RequestLogEntry&) { d_.marks = changed; };
  put("r.IN", admin("W ON") + "\n" + admin("V"));
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(read_text(box_ / "r.OUT"), cp866("E-94: сеpвеp находится в состоянии W ON\r\n"));
  EXPECT_EQ(d_.marks, before);
}

// M ON holds the server for its client, the request file's name, whoever the user of a line: the
// holder's other users are served, another client's lines are refused, its M OFF too, until the
// holder's M OFF; an empty holder holds nothing.
TEST_F(TransportTest, ExclusiveAccess) {
  const std::string banner = std::string(kServerBanner) + "\r\n";
  const std::string refused = cp866("E-93: доступ к сеpвеpу монополизиpован дpугим клиентом\r\n");
  struct Step {
    std::string client;
    std::string line;
    std::string answer;
  };
  const std::vector<Step> steps = {
      {"OWNER", admin("M ON"), cp866("доступ к сеpвеpу монополизиpован\r\n")},
      {"OWNER", admin("V"), banner},
      {"OWNER", req("clerk", "K2", "V"), banner},
      {"OTHER", admin("V"), refused},
      {"OTHER", admin("M OFF"), refused},
      {"OWNER", admin("M OFF"), cp866("монополия на доступ к сеpвеpу снята\r\n")},
      {"OTHER", admin("V"), banner},
  };
  for (const Step& step : steps) {
    put(step.client + ".IN", step.line);
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(read_text(box_ / (step.client + ".OUT")), step.answer) << step.client << step.line;
    fs::remove(box_ / (step.client + ".OUT"));
  }
  d_.monopoly_holder = MonopolyHolder{"", "ADMIN"};
  put("OTHER.IN", admin("V"));
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(read_text(box_ / "OTHER.OUT"), banner);
}

TEST_F(TransportTest, AnswerNameTakenByFolderQuarantines) {
  put("x.IN", admin("V"));
  put("x.BAD", "old");
  fs::create_directories(box_ / "x.ANS");
  put("y.IN", admin("V"));
  EXPECT_EQ(pass(), 2u);
  EXPECT_EQ(read_text(box_ / "x.BAD"), admin("V"));
  EXPECT_FALSE(fs::exists(box_ / "x.IN"));
  EXPECT_TRUE(fs::exists(box_ / "y.OUT"));
  ASSERT_EQ(notices_.size(), 2u);
  EXPECT_TRUE(notices_[0].starts_with("Транспорт: не удалось создать")) << notices_[0];
  EXPECT_TRUE(notices_[1].starts_with("Транспорт: запрос")) << notices_[1];
}

// An answer that cannot take its name is the request's own affair: the pass goes on. A folder
// at NAME.OUT, which the answer's last rename cannot replace, is found before the request runs:
// a change is never kept with an answer set aside where its client never looks.
TEST_F(TransportTest, AFolderAtTheAnswersNameSetsTheRequestAsideUnrun) {
  for (const std::string name : {"plain", "changing"}) {
    put(name + ".IN", admin(name == "plain" ? "V" : "W ON"));
    fs::create_directories(box_ / (name + ".OUT"));
  }
  put("z.IN", req("clerk", "K2", "V"));
  pass();
  EXPECT_TRUE(fs::exists(box_ / "plain.BAD"));
  EXPECT_TRUE(fs::exists(box_ / "changing.BAD"));
  EXPECT_EQ(d_.marks.w_on, 0);  // never run
  EXPECT_FALSE(fs::exists(box_ / "changing.BAD.ANS"));
  EXPECT_TRUE(fs::is_directory(box_ / "changing.OUT"));
  EXPECT_TRUE(fs::exists(box_ / "z.OUT"));
  EXPECT_FALSE(fs::exists(box_ / kTxnRootName));
  EXPECT_EQ(pass(), 0u);
}

TEST_F(TransportTest, LinkInPlaceOfTheAnswerIsNotFollowed) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  const fs::path outside = folder_.write("outside.txt", "keep me");
  fs::create_symlink(outside, box_ / "l.ANS");
  fs::create_symlink(outside, box_ / "l.OUT");
  put("l.IN", admin("V"));
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(read_text(outside), "keep me");
  EXPECT_EQ(read_text(box_ / "l.OUT"), std::string(kServerBanner) + "\r\n");
}

TEST_F(TransportTest, CommittedLeftoverIsAnsweredFromItsSavedAnswer) {
  const std::string content = admin("W ON");
  const fs::path request = put("sub/c.IN", content);
  auto txn = txn_dir_path(box_, request, as_bytes(content));
  ASSERT_TRUE(txn);
  ASSERT_TRUE(txn_begin(*txn, box_, data_));
  ASSERT_TRUE(txn_save_response(*txn, data_, as_bytes("saved\r\n")));
  pass();
  EXPECT_EQ(read_text(box_ / "sub/c.OUT"), "saved\r\n");
  EXPECT_FALSE(fs::exists(request));
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(d_.marks.w_on, 0);
}

// Folders a client made in the box: a pending one whose copy would replace the chart, and a
// registered committed one whose answer it took away from the box. Neither reaches the base nor
// stops the pass, and the committed one is answered once from the answer kept beside the registry.
TEST_F(TransportTest, ForgedAndDamagedLeftoversNeverStopThePass) {
  const std::string chart = read_text(data_ / "ACNT.A4Z");
  const std::string forged = admin("A 01.9 Чужой");
  const fs::path forged_request = put("f.IN", forged);
  auto txn = txn_dir_path(box_, forged_request, as_bytes(forged));
  ASSERT_TRUE(txn);
  const std::string dir = "box/.QOR_TXN/" + txn->txn_dir.filename().string() + "/";
  folder_.write(dir + "REQUEST", "f.IN");
  folder_.write(dir + "STATE", "pending");
  folder_.write(dir + "FILES", "1 ACNT.A4Z\n");
  folder_.write(dir + "BACKUP/00000000", "client bytes");
  fs::remove(forged_request);

  const std::string content = admin("W ON");
  const fs::path request = put("c.IN", content);
  auto committed = txn_dir_path(box_, request, as_bytes(content));
  ASSERT_TRUE(committed && txn_begin(*committed, box_, data_) &&
              txn_save_response(*committed, data_, as_bytes("saved")));
  fs::remove(committed->txn_dir / "RESPONSE.ANS");
  put("v.IN", admin("V"));

  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(read_text(data_ / "ACNT.A4Z"), chart);
  EXPECT_EQ(notices_.size(), 1u);
  EXPECT_EQ(read_text(box_ / "v.OUT"), std::string(kServerBanner) + "\r\n");
  EXPECT_EQ(read_text(box_ / "c.OUT"), "saved");
  EXPECT_FALSE(fs::exists(request));  // committed: never run a second time
  EXPECT_FALSE(fs::exists(box_ / "c.BAD"));
  EXPECT_EQ(d_.marks.w_on, 0);
  EXPECT_FALSE(fs::exists(box_ / ".QOR_TXN"));
}

// A request the registry keeps as settled (committed, its answer lost, not even renamed) is
// passed over at every pass while its file is the one settled; the same name written anew is a
// new request and runs.
TEST_F(TransportTest, SettledRequestIsPassedOverUntilItsFileChanges) {
  const fs::path request = put("r.IN", admin("V"));
  auto info = platform::link_info(request);
  ASSERT_TRUE(info);
  ASSERT_TRUE(register_settled_request(data_, "r.IN", info->stamp()));
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(pass(), 0u);
  EXPECT_FALSE(fs::exists(box_ / "r.OUT"));
  EXPECT_TRUE(fs::exists(request));
  ASSERT_TRUE(platform::remove_file(request));
  put("r.IN", req("clerk", "K2", "V"));  // another size: a reused inode cannot pass for the old
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(read_text(box_ / "r.OUT"), std::string(kServerBanner) + "\r\n");
  auto left = qor::testing::settled_in_registry(data_);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST_F(TransportTest, OnePassCarriesAtMost1024) {
  for (int i = 0; i < 1025; ++i) put(fmt::format("r{:04}.IN", i), admin("V"));
  std::vector<std::size_t> waiting;
  d_.services.pending_callback = [&](std::size_t n) { waiting.push_back(n); };
  EXPECT_EQ(pass(), 1024u);
  ASSERT_EQ(waiting.size(), 1025u);
  EXPECT_EQ(waiting.front(), 1024u);
  EXPECT_EQ(waiting.back(), 0u);
  // The walk goes in the order the system lists the box: which one waits is the system's.
  const auto waiting_requests = [this] {
    std::size_t count = 0;
    for (const std::string& name : names_in(box_)) count += name.ends_with(".IN") ? 1 : 0;
    return count;
  };
  EXPECT_EQ(waiting_requests(), 1u);
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(waiting_requests(), 0u);
}

TEST_F(TransportTest, AStopEndsThePassBetweenRequests) {
  for (int i = 0; i < 3; ++i) put(fmt::format("r{}.IN", i), admin("V"));
  auto scanner = std::make_shared<BoxScanner>();
  scanner->box = box_;
  scanner->interrupt = d_.services.interrupt;
  // The stop comes while the first request runs: the other two wait in the box.
  d_.services.request_log_sink = [scanner](const RequestLogEntry&) { scanner->stop.set(); };
  install_box_scanner(d_, scanner);
  EXPECT_EQ(pass(), 1u);
  EXPECT_TRUE(fs::exists(box_ / "r0.OUT"));
  EXPECT_TRUE(fs::exists(box_ / "r1.IN"));
  EXPECT_TRUE(fs::exists(box_ / "r2.IN"));
}

TEST_F(TransportTest, MissingBoxEndsThePass) {
  auto settled = transport_round(d_, folder_.path() / "none");
  EXPECT_FALSE(settled);
}

TEST(AnswerFiles, WriteAnswerFile) {
  testing::TempFolder box;
  const fs::path request = box.write("X.in", "V");
  box.write("X.OUT", "older answer");
  ASSERT_TRUE(write_answer_file(*hold_request(box.path(), request), as_bytes("new")));
  EXPECT_EQ(names_in(box.path()), std::vector<std::string>{"X.OUT"});
  EXPECT_EQ(read_text(box.path() / "X.OUT"), "new");
  // A request that went before its answer was written is still answered.
  ASSERT_TRUE(write_answer_file(*hold_request(box.path(), box.path() / "gone.IN"), {}));
  EXPECT_EQ(read_text(box.path() / "gone.OUT"), "");
}

// A client that reuses its request's name may put the next request there as soon as it has read
// the answer: the request file that was read goes, the next one (the same text, too) stays.
TEST(AnswerFiles, TheNextRequestUnderTheSameNameStays) {
  testing::TempFolder box;
  const fs::path request = box.write("C.IN", "E 1+1");
  platform::FileInfo read;
  ASSERT_TRUE(platform::read_file_bounded(request, 100, read));
  const fs::path next = box.write("C.TMP", "E 1+1");
  ASSERT_TRUE(platform::rename(next, request));
  ASSERT_TRUE(write_answer_file(*hold_request(box.path(), request), as_bytes("2"), read.stamp()));
  EXPECT_EQ(names_in(box.path()), (std::vector<std::string>{"C.IN", "C.OUT"}));
  EXPECT_EQ(read_text(box.path() / "C.OUT"), "2");
  ASSERT_TRUE(platform::read_file_bounded(request, 100, read));
  ASSERT_TRUE(write_answer_file(*hold_request(box.path(), request), as_bytes("2"), read.stamp()));
  EXPECT_EQ(names_in(box.path()), std::vector<std::string>{"C.OUT"});
}

// The answer alone takes its place: the request stays for its caller, and a link a client left
// at NAME.ANS is replaced, never followed.
TEST(AnswerFiles, PlaceAnswerFileLeavesTheRequest) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  testing::TempFolder box;
  const fs::path request = box.write("P.IN", "V");
  const fs::path outside = box.write("outside.txt", "kept");
  box.write("P.OUT", "older answer");
  fs::create_symlink(outside, box.path() / "P.ANS");
  ASSERT_TRUE(place_answer_file(*hold_request(box.path(), request), as_bytes("new")));
  EXPECT_EQ(names_in(box.path()), (std::vector<std::string>{"P.IN", "P.OUT", "outside.txt"}));
  EXPECT_EQ(read_text(box.path() / "P.OUT"), "new");
  EXPECT_EQ(read_text(outside), "kept");
}

TEST(AnswerFiles, Sibling) {
  EXPECT_EQ(answer_sibling("/b/a.in", "OUT"), fs::path("/b/a.OUT"));
  EXPECT_EQ(answer_sibling("/b/a.x.IN", "ANS"), fs::path("/b/a.x.ANS"));
  EXPECT_EQ(answer_sibling("/b/.IN", "BAD"), fs::path("/b/.BAD"));
}

TEST(BoxWalk, FindsRequestsByNameAndNeverFollowsLinks) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  testing::TempFolder root;
  for (const char* name : {"box/a.IN", "box/b.in", "box/c.In", "box/sub/d.IN", "box/e.INX",
                           "box/in", "outside/o.IN"}) {
    root.write(name, "");
  }
  fs::create_symlink(root.path() / "outside", root.path() / "box/link");
  fs::create_symlink(root.path() / "outside/o.IN", root.path() / "box/l.IN");
  std::vector<fs::path> found;
  ASSERT_TRUE(walk_box(root.path() / "box", found, ".IN", 1024));
  const fs::path box = root.path() / "box";
  EXPECT_EQ(found,
            (std::vector<fs::path>{box / "a.IN", box / "b.in", box / "c.In", box / "sub/d.IN"}));
}

TEST(BoxWalk, LimitDepthAndMissingBox) {
  testing::TempFolder root;
  for (int i = 0; i < 30; ++i) root.write(fmt::format("box/s{}/r{:02}.IN", i % 3, i), "");
  std::vector<fs::path> found;
  ASSERT_TRUE(walk_box(root.path() / "box", found, ".IN", 20));
  EXPECT_EQ(found.size(), 20u);

  std::string deep = "deep";
  for (int level = 0; level <= kMaxBoxDepth; ++level) deep += "/d";
  root.write(deep + "/too_deep.IN", "");
  root.write("deep/d/shallow.IN", "");
  root.write(deep.substr(0, deep.size() - 2) + "/deepest_allowed.IN", "");
  std::vector<std::string> notices;
  std::vector<fs::path> deep_found;
  ASSERT_TRUE(walk_box(root.path() / "deep", deep_found, ".IN", 1024,
                       [&](const std::string& n) { notices.push_back(n); }));
  ASSERT_EQ(deep_found.size(), 2u);
  EXPECT_EQ(deep_found[0].filename(), "deepest_allowed.IN");
  EXPECT_EQ(deep_found[1], root.path() / "deep/d/shallow.IN");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].starts_with("Транспорт: обход box — подкаталог ")) << notices[0];

  std::vector<fs::path> none;
  EXPECT_FALSE(walk_box(root.path() / "missing", none, ".IN", 1024));
}

TEST(BoxCleanUp, RemovesFilesKeepsFoldersAndKeptAnswers) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  testing::TempFolder root;
  for (const char* name :
       {"box/a.IN", "box/b.OUT", "box/s/c.BAD", "box/s/t/d", "box/u/e.ANS", "box/s/kept.OUT"}) {
    root.write(name, "x");
  }
  const fs::path outside = root.write("outside.txt", "stay");
  fs::create_symlink(outside, root.path() / "box/link");
  fs::create_symlink(root.path(), root.path() / "box/s/loop");
  std::uint64_t removed = 0;
  clean_box(root.path() / "box", {}, removed, {root.path() / "box/s/kept.OUT"});
  EXPECT_EQ(removed, 7u);  // five files and the two links themselves
  EXPECT_EQ(read_text(outside), "stay");
  EXPECT_TRUE(fs::is_directory(root.path() / "box/s/t"));
  EXPECT_TRUE(fs::is_directory(root.path() / "box/u"));
  EXPECT_EQ(read_text(root.path() / "box/s/kept.OUT"), "x");
}

// At start-up the recovery delivers the answers of committed leftovers and the clean-up that
// follows keeps them.
TEST_F(TransportTest, StartUpCleanUpKeepsRecoveredAnswers) {
  const std::string content = admin("W ON");
  const fs::path request = put("c.IN", content);
  auto txn = txn_dir_path(box_, request, as_bytes(content));
  ASSERT_TRUE(txn && txn_begin(*txn, box_, data_) &&
              txn_save_response(*txn, data_, as_bytes("saved")));
  put("junk.OUT", "stale");
  const std::set<fs::path> keep = committed_answer_paths(box_, data_);
  ASSERT_TRUE(recover_all_txns(box_, data_));
  std::uint64_t removed = 0;
  clean_box(box_, {}, removed, keep);
  EXPECT_EQ(names_in(box_), std::vector<std::string>{"c.OUT"});
  EXPECT_EQ(read_text(box_ / "c.OUT"), "saved");
}

TEST(BoxScan, AnswersRequestsOfBOnly) {
  testing::TempFolder box;
  const RightsTable users = {test_user("BOSS", "K", true), test_user("CLERK", "K")};
  struct Case {
    std::string name;
    std::string content;
    std::optional<std::string> answer;  // none: left for the transport
    bool interrupts;
  };
  const std::vector<Case> cases = {
      {"boss", req("boss", "K", "B") + "\r\n" + req("boss", "K", "b x"), "", true},
      {"stranger", req("who", "K", "B"), cp866("E-03: доступ запpещен\r\n"), false},
      {"clerk", req("clerk", "K", "B"), cp866("E-03: доступ запpещен\r\n"), false},
      {"mixed", req("boss", "K", "B") + "\n" + req("boss", "K", "J 1"), std::nullopt, false},
      {"empty", "", std::nullopt, false},
  };
  RequestIntake intake;
  BoxScanMemory memory;
  intake.watch(box.path());
  for (const Case& c : cases) {
    const fs::path request = box.write(c.name + ".IN", c.content);
    // Each case is about what a request holds, not how the scan learns of it: the look walks
    // the box as when the watch cannot tell (on Windows it tells only late that anything changed).
    memory.walk_due = true;
    memory.walked_ns.reset();
    Interrupt interrupt;
    ASSERT_TRUE(scan_box(box.path(), users, interrupt, memory, &intake));
    EXPECT_EQ(interrupt.raised_since(0), c.interrupts) << c.name;
    if (c.answer) {
      EXPECT_EQ(read_text(box.path() / (c.name + ".OUT")), *c.answer) << c.name;
      EXPECT_FALSE(fs::exists(request)) << c.name;
    } else {
      EXPECT_TRUE(fs::exists(request)) << c.name;
      EXPECT_FALSE(fs::exists(box.path() / (c.name + ".OUT"))) << c.name;
      fs::remove(request);
    }
    EXPECT_FALSE(fs::exists(box.path() / (c.name + ".ANS"))) << c.name;
  }
}

// The answer takes its name before the request goes: when it cannot, the request stays, for the
// transport pass, and the scan goes on (its failure ended the long work that looked).
TEST(BoxScan, FailedRenameKeepsTheRequest) {
  testing::TempFolder box;
  RequestIntake intake;
  intake.watch(box.path());
  const fs::path request = box.write("b.IN", req("who", "K", "B"));
  fs::create_directories(box.path() / "b.OUT/inside");
  Interrupt interrupt;
  BoxScanMemory memory;
  EXPECT_TRUE(scan_box(box.path(), {}, interrupt, memory, &intake));
  EXPECT_TRUE(fs::exists(request));
}

TEST(BoxScan, ScannerWithStopFlagOnlyInterrupts) {
  testing::TempFolder box;
  const fs::path request = box.write("b.IN", req("who", "K", "B"));
  auto scanner = std::make_shared<BoxScanner>();
  scanner->box = box.path();
  scanner->interrupt = std::make_shared<Interrupt>();
  scanner->stop.set();
  ASSERT_TRUE(box_scanner_call(*scanner));
  EXPECT_TRUE(scanner->interrupt->raised_since(0));
  EXPECT_TRUE(fs::exists(request));
  EXPECT_EQ(names_in(box.path()).size(), 1u);
}

TEST(RequestLog, ReportDirective) {
  std::vector<RequestLogEntry> entries;
  const RequestLogSink sink = [&](const RequestLogEntry& e) { entries.push_back(e); };
  const platform::DateTime at{2024, 3, 15, 14, 3, 7};
  for (const char* directive : {"E 1", "E 2", "E 10"}) {
    report_directive(sink, "U", directive, 12, std::nullopt, at, std::nullopt);
  }
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].directive, "E 2");
  EXPECT_EQ(entries[0].elapsed_ms, 12u);
  EXPECT_EQ(entries[0].request_time, at);

  entries.clear();
  const std::string long_error = "E-" + std::string(76, 'x') + "ЖЖЖ";  // 81 characters
  report_directive(sink, "U", "O x", 0, long_error, at, "AAA-001");
  report_directive(sink, "U", "O x", 0, long_error.substr(0, long_error.size() - 2), at,
                   std::nullopt);
  report_directive(sink, "U\r\nFORGED", "V\x1b", 0, std::nullopt, at, std::nullopt);
  report_directive({}, "U", "V", 0, std::nullopt, at, std::nullopt);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].error, "E-" + std::string(76, 'x') + "ЖЖ…");
  EXPECT_EQ(entries[0].o_key, std::optional<std::string>("AAA-001"));
  EXPECT_EQ(entries[1].error, long_error.substr(0, long_error.size() - 2));
  EXPECT_EQ(entries[2].user_name, "U\\x0D\\x0AFORGED");
  EXPECT_EQ(entries[2].directive, "V\\x1B");
}

TEST(RequestLog, OperationKey) {
  struct Case {
    std::string directive;
    std::vector<std::string> lines;
    std::optional<std::string> pending;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"O 15 ·text·", {}, "  FGH-012 ", "FGH-012"},
      {"o x", {"listing"}, "FGH-012", "FGH-012"},
      {"O KEY=AAA-001 x", {}, "FGH-012", std::nullopt},
      {"O kEy=", {}, "FGH-012", std::nullopt},
      {"O  key", {}, "FGH-012", std::nullopt},
      {"O ·a key=b·", {}, "FGH-012", "FGH-012"},  // words in quotes are not looked at
      {"O x", {"E-05: нет"}, "FGH-012", std::nullopt},
      {"O x", {}, "E-05: нет", std::nullopt},
      {"O x", {}, "   ", std::nullopt},
      {"O x", {}, std::nullopt, std::nullopt},
      {"V", {}, "FGH-012", std::nullopt},
  };
  for (const Case& c : cases) {
    DirectiveAnswer answer;
    answer.lines = c.lines;
    answer.pending = c.pending;
    EXPECT_EQ(o_directive_key(c.directive, answer), c.key) << c.directive;
  }
}

TEST(NoticeLimiter, SameTextOnceInTenMinutes) {
  BasicDispatcher d;
  std::vector<std::string> logged;
  d.services.notice_sink = [&](const std::string& n) { logged.push_back(n); };
  const std::int64_t s = 1'000'000'000;
  log_notice_throttled_at(d, "A", 1000 * s);
  log_notice_throttled_at(d, "A", 1300 * s);
  log_notice_throttled_at(d, "B", 1300 * s);
  log_notice_throttled_at(d, "A", 1599 * s);
  log_notice_throttled_at(d, "A", 1600 * s);
  log_notice_throttled_at(d, "A", 1601 * s);
  EXPECT_EQ(logged, (std::vector<std::string>{"A", "B", "A"}));
  // Without a sink the time is stored all the same.
  d.services.notice_sink = {};
  log_notice_throttled_at(d, "C", 0);
  d.services.notice_sink = [&](const std::string& n) { logged.push_back(n); };
  log_notice_throttled_at(d, "C", 10 * s);
  EXPECT_EQ(logged.size(), 3u);
}

}  // namespace
}  // namespace qor
