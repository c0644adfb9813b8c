#include "core/txn/txn_recovery.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/txn/txn_delivery.hpp"
#include "core/txn/txn_fixture.hpp"
#include "core/txn/txn_folder.hpp"
#include "core/txn/txn_internal.hpp"
#include "core/txn/txn_registry.hpp"
#include "platform/fs.hpp"
#include "support/held_answers.hpp"
#include "support/skips.hpp"
#include "support/txn_probe.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using txn_testing::read_text;
using txn_testing::TxnFixture;

TEST_F(TxnFixture, RecoveryWithoutLeftoversCreatesNothing) {
  EXPECT_EQ(recover_all_txns(box(), data()), 0u);
  EXPECT_FALSE(fs::exists(box() / ".QOR_TXN"));
}

TEST_F(TxnFixture, RecoveryAnswersCommittedAndRollsBackPending) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  write_data("A.DAT", "old");
  // Committed, request still there: answered, request removed.
  RequestTxn done = begin("done.IN", "d");
  ASSERT_TRUE(txn_save_response(done, data(), as_bytes("saved answer")).has_value());
  // Committed, request already gone: still answered.
  RequestTxn gone = begin("gone.IN", "g");
  ASSERT_TRUE(txn_save_response(gone, data(), as_bytes("gone answer")).has_value());
  fs::remove(gone.request);
  // Committed, a newer request of the same name waits: answered, the new request stays.
  RequestTxn newer = begin("newer.IN", "n");
  ASSERT_TRUE(txn_save_response(newer, data(), as_bytes("old answer")).has_value());
  tmp_.write("box/newer.IN", "n2");
  // Pending: rolled back, request stays to run again.
  RequestTxn pending = begin("sub/pending.IN", "p");
  ASSERT_TRUE(snapshot_files(pending.txn_dir, data(), "A.DAT").has_value());
  write_data("A.DAT", "half done");
  // Emptied by hand: removed.
  tmp_.write("box/.QOR_TXN/empty/x", "");
  fs::remove(box() / ".QOR_TXN/empty/x");
  // Not folders: passed over.
  tmp_.write("box/.QOR_TXN/stray-file", "");
  fs::create_directory_symlink(data(), box() / ".QOR_TXN/link");

  ASSERT_EQ(recover_all_txns(box(), data()), 5u);
  EXPECT_EQ(read_text(box() / "done.OUT"), "saved answer");
  EXPECT_FALSE(fs::exists(done.request));
  EXPECT_EQ(read_text(box() / "gone.OUT"), "gone answer");
  EXPECT_EQ(read_text(box() / "newer.OUT"), "old answer");
  EXPECT_EQ(read_text(box() / "newer.IN"), "n2");
  EXPECT_EQ(data_text("A.DAT"), "old");
  EXPECT_EQ(read_text(box() / "sub/pending.IN"), "p");
  EXPECT_FALSE(fs::exists(box() / "sub/pending.OUT"));
  for (const RequestTxn* t : {&done, &gone, &newer, &pending}) {
    EXPECT_FALSE(fs::exists(t->txn_dir));
  }
  EXPECT_FALSE(fs::exists(box() / ".QOR_TXN/empty"));
  EXPECT_TRUE(fs::exists(data() / "A.DAT"));  // the link was not followed
}

TEST_F(TxnFixture, UnsafeLeftoversAreSetAsideAndTheRestSettled) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  struct Case {
    std::string name;
    std::string request;  // REQUEST content
    std::string state;
    std::string files;  // FILES content; empty: none
  };
  const std::vector<Case> cases = {
      {"climbing-request", "../outside.IN", "committed", ""},
      {"absolute-request", "/etc/outside.IN", "committed", ""},
      {"climbing-file", "r.IN", "pending", "1 ../victim\n"},
      {"absolute-file", "r.IN", "pending", "0 " + (tmp_.path() / "victim").string() + "\n"},
      {"damaged-list", "r.IN", "pending", "1 A.DAT\nno-blank-here\n"},
      {"not-utf8-list", "r.IN", "pending", "1 \xC0\xAF\n"},
      {"through-a-link", "link/outside.IN", "committed", ""},
      {"no-such-folder", "nowhere/r.IN", "committed", ""},
  };
  fs::create_directory_symlink(tmp_.path(), box() / "link");
  tmp_.write("victim", "keep");
  tmp_.write("outside.IN", "keep");
  write_data("A.DAT", "current");
  for (const auto& c : cases) {
    const std::string dir = "box/.QOR_TXN/" + c.name + "/";
    tmp_.write(dir + "REQUEST", c.request);
    tmp_.write(dir + "STATE", c.state);
    tmp_.write(dir + "RESPONSE.ANS", "answer");
    tmp_.write(dir + "BACKUP/00000000", "copy");
    if (!c.files.empty()) tmp_.write(dir + "FILES", c.files);
  }
  // A sound folder beside them is still settled.
  RequestTxn sound = begin("ok.IN", "q");
  ASSERT_TRUE(txn_save_response(sound, data(), as_bytes("fine")).has_value());

  std::vector<std::string> notices;
  auto count = recover_all_txns(box(), data(), [&](const std::string& n) { notices.push_back(n); });
  ASSERT_TRUE(count.has_value()) << count.error().message;
  EXPECT_EQ(*count, cases.size() + 1);
  EXPECT_EQ(notices.size(), cases.size());
  for (const auto& c : cases) {
    EXPECT_TRUE(fs::exists(box() / ".QOR_TXN-SET-ASIDE" / c.name / "REQUEST")) << c.name;
  }
  EXPECT_EQ(read_text(tmp_.path() / "victim"), "keep");
  EXPECT_EQ(read_text(tmp_.path() / "outside.IN"), "keep");
  EXPECT_FALSE(fs::exists(tmp_.path() / "outside.OUT"));
  EXPECT_EQ(data_text("A.DAT"), "current");
  EXPECT_EQ(read_text(box() / "ok.OUT"), "fine");
  EXPECT_FALSE(fs::exists(box() / ".QOR_TXN"));
  // Set aside for good: no later pass meets them again.
  EXPECT_EQ(recover_all_txns(box(), data()), 0u);

  // A second unsafe folder of the same name does not overwrite the first one set aside.
  tmp_.write("box/.QOR_TXN/damaged-list/REQUEST", "r.IN");
  tmp_.write("box/.QOR_TXN/damaged-list/FILES", "junk");
  EXPECT_EQ(recover_all_txns(box(), data()), 1u);
  EXPECT_TRUE(fs::exists(box() / ".QOR_TXN-SET-ASIDE/damaged-list.1/FILES"));
  EXPECT_EQ(read_text(box() / ".QOR_TXN-SET-ASIDE/damaged-list/FILES"), "1 A.DAT\nno-blank-here\n");
}

TEST_F(TxnFixture, LinkedRootIsSetAsideNotFollowed) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  tmp_.write("elsewhere/keep/file", "keep");
  fs::create_directory_symlink(tmp_.path() / "elsewhere", box() / ".QOR_TXN");
  std::vector<std::string> notices;
  EXPECT_EQ(recover_all_txns(box(), data(), [&](const std::string& n) { notices.push_back(n); }),
            0u);
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_EQ(read_text(tmp_.path() / "elsewhere/keep/file"), "keep");
  EXPECT_FALSE(fs::exists(box() / ".QOR_TXN"));
  // A link put back in place is replaced by a folder of its own when a request opens one.
  fs::create_directory_symlink(tmp_.path() / "elsewhere", box() / ".QOR_TXN");
  RequestTxn txn = begin("r.IN", "x");
  EXPECT_FALSE(fs::is_symlink(box() / ".QOR_TXN"));
  EXPECT_TRUE(fs::exists(txn.txn_dir / "REQUEST"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere" / txn.txn_dir.filename()));
}

// A folder that looks genuine in every file of the box but was never registered: its copy of the
// chart must not reach the base.
TEST_F(TxnFixture, ForgedFolderIsSetAsideAndTheBaseKept) {
  write_data("ACNT.A4Z", "the chart");
  tmp_.write("box/r.IN", "x");
  auto txn = txn_dir_path(box(), box() / "r.IN", as_bytes("x"));
  ASSERT_TRUE(txn);
  const std::string dir = "box/.QOR_TXN/" + txn->txn_dir.filename().string() + "/";
  tmp_.write(dir + "REQUEST", "r.IN");
  tmp_.write(dir + "STATE", "pending");
  tmp_.write(dir + "FILES", "1 ACNT.A4Z\n");
  tmp_.write(dir + "BACKUP/00000000", "the client's chart");
  RequestTxn sound = begin("ok.IN", "q");
  write_data("A.DAT", "old");
  ASSERT_TRUE(snapshot_files(sound.txn_dir, data(), "A.DAT").has_value());
  write_data("A.DAT", "half done");

  std::vector<std::string> notices;
  auto count = recover_all_txns(box(), data(), [&](const std::string& n) { notices.push_back(n); });
  ASSERT_TRUE(count.has_value()) << count.error().message;
  EXPECT_EQ(*count, 2u);
  EXPECT_EQ(data_text("ACNT.A4Z"), "the chart");
  EXPECT_EQ(data_text("A.DAT"), "old");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("папка создана не этим сервером"), std::string::npos) << notices[0];
  EXPECT_TRUE(fs::exists(box() / ".QOR_TXN-SET-ASIDE" / txn->txn_dir.filename() / "FILES"));
  EXPECT_EQ(read_text(box() / "r.IN"), "x");
  EXPECT_FALSE(fs::exists(data() / "_TXNREG_.QOR"));  // nothing left registered
}

// Registered folders whose files in the box were changed after the fact, or left half made by a
// crash. A folder that cannot be undone is set aside without touching the data file; recovery
// goes on either way.
TEST_F(TxnFixture, RegisteredFoldersAreUndoneOnlyFromCopiesThatMatch) {
  struct Case {
    std::string name;
    std::function<void(const RequestTxn&)> change;
    bool set_aside;
    std::string data_after;
  };
  const auto write_in = [](const RequestTxn& t, std::string_view file, std::string_view text) {
    ASSERT_TRUE(platform::write_file(t.txn_dir / file, text).has_value());
  };
  const auto write_kept = [this](const RequestTxn& t, std::string_view text) {
    ASSERT_TRUE(platform::write_file(kept_copy_path(data(), t.txn_dir, 0), text).has_value());
  };
  const std::vector<Case> cases = {
      {"copy swapped", [&](const RequestTxn& t) { write_kept(t, "new"); }, true, "half done"},
      {"copy one byte longer", [&](const RequestTxn& t) { write_kept(t, "old!"); }, true,
       "half done"},
      {"copy missing",
       [this](const RequestTxn& t) { fs::remove(kept_copy_path(data(), t.txn_dir, 0)); }, true,
       "half done"},
      // A crash after the copy was registered and before it was made: the file is unchanged.
      {"copy never made",
       [this](const RequestTxn& t) {
         fs::remove(kept_copy_path(data(), t.txn_dir, 0));
         write_data("A.DAT", "old");
       },
       false, "old"},
      // Where an earlier server kept its copies: nothing there is taken back.
      {"copy planted in the box",
       [this](const RequestTxn& t) {
         tmp_.write("box/.QOR_TXN/" + t.txn_dir.filename().string() + "/BACKUP/00000000", "new");
       },
       false, "old"},
      {"list emptied", [&](const RequestTxn& t) { write_in(t, "FILES", ""); }, false, "old"},
      {"REQUEST removed", [](const RequestTxn& t) { fs::remove(t.txn_dir / "REQUEST"); }, false,
       "old"},
      {"REQUEST renamed", [&](const RequestTxn& t) { write_in(t, "REQUEST", "other.IN"); }, false,
       "old"},
      {"committed by hand",
       [&](const RequestTxn& t) {
         write_in(t, "STATE", "committed");
         write_in(t, "RESPONSE.ANS", "forged answer");
       },
       false, "old"},
  };
  for (const auto& c : cases) {
    write_data("A.DAT", "old");
    RequestTxn txn = begin("r.IN", "x");
    ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "A.DAT").has_value());
    write_data("A.DAT", "half done");
    c.change(txn);
    std::vector<std::string> notices;
    auto count =
        recover_all_txns(box(), data(), [&](const std::string& n) { notices.push_back(n); });
    ASSERT_TRUE(count.has_value()) << c.name << ": " << count.error().message;
    EXPECT_EQ(*count, 1u) << c.name;
    EXPECT_EQ(data_text("A.DAT"), c.data_after) << c.name;
    EXPECT_FALSE(fs::exists(txn.txn_dir)) << c.name;
    EXPECT_EQ(read_text(txn.request), "x") << c.name;  // left to run again
    EXPECT_FALSE(fs::exists(box() / "r.OUT")) << c.name;
    ASSERT_EQ(notices.size(), c.set_aside ? 1u : 0u) << c.name;
    if (c.set_aside) {
      EXPECT_NE(notices[0].find("файлы данных оставлены как есть"), std::string::npos)
          << notices[0];
    }
    EXPECT_FALSE(fs::exists(data() / "_TXNREG_.QOR")) << c.name;
    fs::remove_all(box() / ".QOR_TXN-SET-ASIDE");
  }
}

// A folder a client moves away within the box (or removes) is settled all the same from what the
// data directory keeps: a committed one delivers its answer, one that never committed is rolled
// back from its kept copies; the moved folder is no one's.
TEST_F(TxnFixture, FolderMovedByAClientIsSettledFromTheDataDirectory) {
  for (const bool committed : {true, false}) {
    for (const bool file_in_its_place : {false, true}) {
      SCOPED_TRACE(committed ? "committed" : "never committed");
      SCOPED_TRACE(file_in_its_place ? "a file in its place" : "nothing in its place");
      write_data("A.DAT", "before");
      RequestTxn txn = begin("r.IN", "x");
      ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "A.DAT").has_value());
      write_data("A.DAT", "after");
      if (committed) {
        ASSERT_TRUE(txn_save_response(txn, data(), as_bytes("answer")).has_value());
      }
      fs::rename(txn.txn_dir, box() / ".QOR_TXN" / "moved");
      if (file_in_its_place) {
        ASSERT_TRUE(platform::write_file(txn.txn_dir, "client"));
      }
      // The answer recovery delivers outlives the start-up clean-up.
      EXPECT_EQ(committed_answer_paths(box(), data()).contains(box() / "r.OUT"), committed);
      ASSERT_TRUE(recover_all_txns(box(), data()).has_value());
      EXPECT_EQ(data_text("A.DAT"), committed ? "after" : "before");
      EXPECT_EQ(read_text(box() / "r.OUT"), committed ? "answer" : "<missing>");
      EXPECT_EQ(read_text(txn.request), committed ? "<missing>" : "x");
      EXPECT_FALSE(fs::exists(data() / "_TXNREG_.QOR"));
      EXPECT_FALSE(fs::exists(data() / "_TXNREG_.DIR"));
      fs::remove_all(box());
      fs::create_directories(box());
    }
  }
}

// A committed folder whose saved answer is gone (from the box and from beside the registry): its
// changes stay, the request never runs again.
TEST_F(TxnFixture, CommittedFolderWithoutItsAnswerIsSetAsideAndItsRequestRenamed) {
  RequestTxn txn = begin("r.IN", "x");
  ASSERT_TRUE(txn_save_response(txn, data(), as_bytes("answer")).has_value());
  fs::remove(txn.txn_dir / "RESPONSE.ANS");
  ASSERT_TRUE(fs::remove(txn_internal::saved_response_path(data(), txn.txn_dir)));
  RequestTxn other = begin("o.IN", "y");
  ASSERT_TRUE(txn_save_response(other, data(), as_bytes("other answer")).has_value());
  std::vector<std::string> notices;
  auto count = recover_all_txns(box(), data(), [&](const std::string& n) { notices.push_back(n); });
  ASSERT_TRUE(count.has_value()) << count.error().message;
  EXPECT_EQ(*count, 2u);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_FALSE(fs::exists(txn.request));
  EXPECT_EQ(read_text(box() / "r.BAD"), "x");
  EXPECT_EQ(read_text(box() / "o.OUT"), "other answer");
  EXPECT_FALSE(fs::exists(box() / ".QOR_TXN"));
}

// A committed request whose answer cannot go out (a client's folder holds NAME.OUT) is settled
// once all the same: renamed to NAME.BAD with its answer as NAME.BAD.ANS; when a folder holds
// NAME.BAD too, its answer still goes to NAME.BAD.ANS and the registry keeps the request as
// settled, by its name's bytes and its file's stamp, until that file is gone or changed. A folder
// at NAME.CLM is in no one's way: the claim is made under a name of the server's own. Recovery goes
// on in every case.
TEST_F(TxnFixture, CommittedRequestThatCannotBeAnsweredIsSettledOnce) {
  struct Case {
    std::string name;
    std::vector<std::string> folders;  // made in the box before recovery
    std::string bad_answer;            // NAME.BAD.ANS, or "<missing>"
    bool settled_record;
    bool answered = false;  // delivered as NAME.OUT, the request gone, nothing set aside
  };
#ifdef _WIN32
  const std::string name = "IV 02%";
#else
  const std::string name = "\x8f\nIV\\02";  // bytes no text keeps as they are
#endif
  const std::vector<Case> cases = {
      {"answer blocked", {".OUT"}, "answer", false},
      {"a folder at NAME.CLM", {".CLM"}, "<missing>", false, true},
      {"answer and set-aside blocked", {".OUT", ".BAD"}, "answer", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestTxn txn = begin(name + ".IN", "x");
    ASSERT_TRUE(txn_save_response(txn, data(), as_bytes("answer")).has_value());
    for (const std::string& ext : c.folders) fs::create_directories(box() / (name + ext) / "in");
    std::vector<std::string> notices;
    auto count =
        recover_all_txns(box(), data(), [&](const std::string& n) { notices.push_back(n); });
    ASSERT_TRUE(count.has_value()) << count.error().message;
    EXPECT_EQ(notices.size(), c.answered ? 0u : 1u);
    EXPECT_FALSE(fs::exists(txn.txn_dir));
    EXPECT_EQ(read_text(box() / (name + ".BAD.ANS")), c.bad_answer);
    if (c.answered) {
      EXPECT_EQ(read_text(box() / (name + ".OUT")), "answer");
      EXPECT_FALSE(fs::exists(txn.request));
      EXPECT_FALSE(fs::exists(box() / (name + ".BAD")));
      EXPECT_TRUE(qor::testing::settled_in_registry(data())->empty());
      EXPECT_TRUE(fs::is_directory(box() / (name + ".CLM") / "in"));
    }
    auto settled = qor::testing::settled_in_registry(data());
    ASSERT_TRUE(settled.has_value());
    if (c.settled_record) {
      EXPECT_EQ(read_text(txn.request), "x");
      auto info = platform::link_info(txn.request);
      ASSERT_TRUE(info.has_value());
      EXPECT_TRUE(is_settled_request(*settled, name + ".IN", info->stamp()));
      // Kept while the file is as it was, gone with it.
      ASSERT_TRUE(recover_all_txns(box(), data()).has_value());
      EXPECT_EQ(qor::testing::settled_in_registry(data())->size(), 1u);
      fs::remove(txn.request);
      ASSERT_TRUE(recover_all_txns(box(), data()).has_value());
      EXPECT_TRUE(qor::testing::settled_in_registry(data())->empty());
    } else if (!c.answered) {
      EXPECT_TRUE(settled->empty());
      EXPECT_FALSE(fs::exists(txn.request));
      EXPECT_EQ(read_text(box() / (name + ".BAD")), "x");
    }
    for (const char* ext : {".OUT", ".CLM", ".BAD", ".BAD.ANS", ".ANS"}) {
      fs::remove_all(box() / (name + ext));
    }
    fs::remove_all(box() / ".QOR_TXN-SET-ASIDE");
  }
}

// Records no name can have made: a folder record whose name climbs out of the box, or that is
// not the encoding's output, registers nothing, so its folder is set aside untouched.
TEST_F(TxnFixture, FolderRecordsThatDoNotDecodeRegisterNothing) {
  write_data("A.DAT", "keep");
  for (const std::string name : {"..%2FA.DAT", "sub/../r.IN", "r%0a.IN", "r .IN"}) {
    SCOPED_TRACE(name);
    tmp_.write("box/.QOR_TXN/f/REQUEST", "r.IN");
    ASSERT_TRUE(platform::write_file(data() / "_TXNREG_.QOR",
                                     fmt::format("N f 1 0000000000000000 {}\n"
                                                 "K f 0 0 0 0000000000000000 A.DAT\n",
                                                 name))
                    .has_value());
    std::vector<std::string> notices;
    ASSERT_TRUE(recover_all_txns(box(), data(), [&](const std::string& n) {
                  notices.push_back(n);
                }).has_value());
    EXPECT_EQ(data_text("A.DAT"), "keep");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("папка создана не этим сервером"), std::string::npos) << notices[0];
    fs::remove_all(box() / ".QOR_TXN-SET-ASIDE");
  }
}

// A crash under an earlier server, then a start of this one: the records that server wrote (a
// copy and an answer by FNV-1a, an answer by the hash no server makes now) settle the folder as
// that server would have, except the answer that cannot be checked, which is never given: its
// changes stay and its request is renamed so that it never runs twice.
TEST_F(TxnFixture, RecordsOfAnEarlierServerSettleTheirFolders) {
  // Each record of the folder with the letter and the hash of an earlier server.
  const auto as_written_before = [&](const RequestTxn& t, char copy_letter, char answer_letter) {
    const std::string id = t.txn_dir.filename().string();
    const std::string before = read_text(data() / "_TXNREG_.QOR");
    std::string text;
    for (std::size_t at = 0, end = 0; at < before.size(); at = end + 1) {
      end = before.find('\n', at);
      const std::string_view line = std::string_view(before).substr(at, end - at);
      std::string record(line);
      if (line.starts_with(fmt::format("N {} ", id))) {
        record = fmt::format("T {} r.IN", id);
      } else if (line.starts_with(fmt::format("K {} 0 1 ", id))) {
        record =
            fmt::format("{} {} 0 1 3 {:016x} A.DAT", copy_letter, id, fnv1a64(as_bytes("old")));
        // Where that server kept its copies.
        tmp_.write("box/.QOR_TXN/" + id + "/BACKUP/00000000", "old");
      } else if (line.starts_with(fmt::format("R {} ", id))) {
        record = fmt::format("{} {} 6 {:016x}", answer_letter, id,
                             answer_letter == 'C' ? fnv1a64(as_bytes("answer")) : 0x1234);
      }
      text += record + "\n";
    }
    ASSERT_TRUE(platform::write_file(data() / "_TXNREG_.QOR", text).has_value());
  };
  struct Case {
    std::string name;
    bool committed;
    char answer_letter;
    std::string data_after;
    std::string answer;           // "" for none
    std::string renamed_request;  // "" when the request is where it was, or answered
  };
  const std::vector<Case> cases = {
      {"pending, copy by FNV-1a", false, 0, "old", "", ""},
      {"committed, answer by FNV-1a", true, 'C', "half done", "answer", ""},
      {"committed, answer by a retired hash", true, 'A', "half done", "", "r.BAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_data("A.DAT", "old");
    RequestTxn txn = begin("r.IN", "x");
    ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "A.DAT").has_value());
    write_data("A.DAT", "half done");
    if (c.committed) {
      ASSERT_TRUE(txn_save_response(txn, data(), as_bytes("answer")).has_value());
    }
    as_written_before(txn, 'F', c.answer_letter);
    std::vector<std::string> notices;
    auto count =
        recover_all_txns(box(), data(), [&](const std::string& n) { notices.push_back(n); });
    ASSERT_TRUE(count.has_value()) << count.error().message;
    EXPECT_EQ(data_text("A.DAT"), c.data_after);
    EXPECT_EQ(read_text(box() / "r.OUT"), c.answer.empty() ? "<missing>" : c.answer);
    if (!c.renamed_request.empty()) {
      EXPECT_EQ(read_text(box() / c.renamed_request), "x");
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_NE(notices[0].find("записан прежней версией сервера"), std::string::npos)
          << notices[0];
    } else {
      EXPECT_TRUE(notices.empty());
      EXPECT_EQ(read_text(txn.request), c.committed ? "<missing>" : "x");
    }
    EXPECT_FALSE(fs::exists(box() / ".QOR_TXN"));
    fs::remove_all(box() / ".QOR_TXN-SET-ASIDE");
    for (const char* name : {"r.IN", "r.OUT", "r.BAD"}) fs::remove(box() / name);
  }
}

// The registered request gets the answer, whatever REQUEST says now.
TEST_F(TxnFixture, CommittedFolderAnswersTheRegisteredRequest) {
  RequestTxn txn = begin("r.IN", "x");
  ASSERT_TRUE(txn_save_response(txn, data(), as_bytes("answer")).has_value());
  ASSERT_TRUE(platform::write_file(txn.txn_dir / "REQUEST", "victim.IN").has_value());
  tmp_.write("box/victim.OUT", "victim's answer");
  EXPECT_EQ(recover_all_txns(box(), data()), 1u);
  EXPECT_EQ(read_text(box() / "r.OUT"), "answer");
  EXPECT_EQ(read_text(box() / "victim.OUT"), "victim's answer");
  EXPECT_FALSE(fs::exists(txn.request));
}

// A finish cut short at one of its steps (here by a client's folder in its way, as a crash would
// cut it) leaves its committed folder to the next recovery, which happens after the client may
// have taken its answer. An answer that was out is never written again, taken or not; one that
// was not goes out once; a file a client put as NAME.ANS never goes out as the answer. The
// answers named for the start-up clean-up to keep are those recovery writes.
TEST_F(TxnFixture, RecoveryDeliversAnAnswerAtMostOnce) {
  const auto in_box = [this](const char* name) { return box() / name; };
  const auto stamp_of = [](const fs::path& path) -> std::optional<platform::FileStamp> {
    auto info = platform::link_info(path);
    if (!info) return std::nullopt;
    return info->stamp();
  };
  struct Case {
    std::string name;
    // The folder in the finish's way; kOutOnly: the finish ended (a kill) once its answer was
    // out; none: the finish never began.
    const char* blocker;
    std::function<void()> client;  // what the client does before the recovery
    bool kept;                     // named for the clean-up: recovery writes or moves it there
    std::string out;               // r.OUT after the recovery
    const char* same_file;         // the file r.OUT is after the recovery, moved and not written
    std::string request;           // r.IN after the recovery
  };
  const auto take = [&] {
    fs::remove(in_box("r.IN"));
    fs::remove(in_box("r.OUT"));
  };
  const auto replace_answer_file = [&](std::string_view bytes) {
    tmp_.write("box/forged", bytes);
    fs::rename(in_box("forged"), in_box("r.ANS"));
  };
  const std::string none = "<missing>";
  static constexpr const char* kOutOnly = "out only";
  const auto remove_saved_answers = [&] {
    for (const auto& entry : fs::directory_iterator(box() / ".QOR_TXN")) {
      fs::remove(entry.path() / "RESPONSE.ANS");
    }
  };
  const std::vector<Case> cases = {
      {"saved, never delivered", nullptr, [] {}, true, "answer", nullptr, none},
      {"saved, its RESPONSE.ANS in the box removed by a client", nullptr, remove_saved_answers,
       true, "answer", nullptr, none},
      {"answer file written, not moved out", "r.OUT", [] {}, true, "answer", "r.ANS", none},
      {"answer file replaced by a client", "r.OUT", [&] { replace_answer_file("forged"); }, false,
       none, nullptr, none},
      {"answer file replaced by a copy of the answer", "r.OUT",
       [&] { replace_answer_file("answer"); }, false, none, nullptr, none},
      {"answer file with a second name", "r.OUT",
       [&] { fs::create_hard_link(in_box("r.ANS"), in_box("r.LNK")); }, false, none, nullptr, none},
      {"answer out, request not yet taken away", kOutOnly, [] {}, false, "answer", "r.OUT", none},
      {"answer out and taken", kOutOnly, take, false, none, nullptr, none},
      {"answer taken, the next request under the name", kOutOnly,
       [&] {
         take();
         tmp_.write("box/r.IN", "next");
       },
       false, none, nullptr, "next"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(box());
    fs::create_directories(box());
    RequestTxn txn = begin("r.IN", "x");
    ASSERT_TRUE(txn_save_response(txn, data(), as_bytes("answer")).has_value());
    if (c.blocker == kOutOnly) {
      ASSERT_TRUE(
          txn_internal::deliver_bytes(txn.request, txn.txn_dir, data(), as_bytes("answer")));
    } else if (c.blocker != nullptr) {
      tmp_.write(std::string("box/") + c.blocker + "/in-the-way", "");
      ASSERT_FALSE(txn_finish_saved(txn, data(), as_bytes("answer")).has_value());
      fs::remove_all(in_box(c.blocker));
    }
    c.client();
    const std::optional<platform::FileStamp> moved =
        c.same_file != nullptr ? stamp_of(in_box(c.same_file)) : std::nullopt;
    const std::set<fs::path> keep = committed_answer_paths(box(), data());

    ASSERT_EQ(recover_all_txns(box(), data()), 1u);
    EXPECT_EQ(read_text(in_box("r.OUT")), c.out);
    if (c.same_file != nullptr) {
      ASSERT_TRUE(moved.has_value());
      EXPECT_TRUE(stamp_of(in_box("r.OUT")) == moved) << "written again";
    }
    EXPECT_EQ(keep.contains(in_box("r.OUT")), c.kept);
    // Where it goes when its NAME.OUT is blocked: the clean-up must keep that as well.
    EXPECT_EQ(keep.contains(in_box("r.BAD.ANS")), c.kept);
    EXPECT_EQ(read_text(txn.request), c.request);
    EXPECT_FALSE(fs::exists(txn.txn_dir));
    EXPECT_FALSE(fs::exists(data() / "_TXNREG_.QOR"));
    EXPECT_FALSE(fs::exists(data() / "_TXNREG_.DIR")) << "a kept answer left behind";
  }
}

}  // namespace
}  // namespace qor
