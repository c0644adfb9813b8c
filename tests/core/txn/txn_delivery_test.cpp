#include "core/txn/txn_delivery.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/box/answer_spool.hpp"
#include "core/txn/txn_fixture.hpp"
#include "core/txn/txn_folder.hpp"
#include "core/txn/txn_internal.hpp"
#include "core/txn/txn_registry.hpp"
#include "platform/fs.hpp"
#include "shared/base/file_names.hpp"
#include "shared/hash.hpp"
#include "support/held_answers.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using txn_testing::read_text;
using txn_testing::TxnFixture;

TEST_F(TxnFixture, FinishDeliversTheSavedAnswerAndDropsTheFolder) {
  RequestTxn txn = begin("r.IN", "req");
  tmp_.write("box/r.OUT", "older answer");
  ASSERT_TRUE(txn_save_response(txn, data(), as_bytes("answer\r\n")).has_value());
  EXPECT_TRUE(txn_is_committed(txn));
  ASSERT_TRUE(txn_finish(txn, data()).has_value());
  EXPECT_EQ(read_text(box() / "r.OUT"), "answer\r\n");
  EXPECT_FALSE(fs::exists(box() / "r.ANS"));
  EXPECT_FALSE(fs::exists(box() / "r.TMP"));
  EXPECT_FALSE(fs::exists(box() / "r.IN"));
  EXPECT_FALSE(fs::exists(box() / ".QOR_TXN"));
}

TEST_F(TxnFixture, DeliverLeavesTheRequestAndFinishSparesANewerOne) {
  RequestTxn txn = begin("r.IN", "req");
  ASSERT_TRUE(txn_save_response(txn, data(), as_bytes("done")).has_value());
  ASSERT_TRUE(deliver_response(txn.request, txn.txn_dir).has_value());
  EXPECT_TRUE(fs::exists(txn.request));
  tmp_.write("box/r.IN", "a newer request");
  ASSERT_TRUE(txn_finish(txn, data()).has_value());
  EXPECT_EQ(read_text(txn.request), "a newer request");
}

// A client that sends the same request again under the same name once it has the answer: the
// text is the folder's, but the file is not the one that was read, so it stays.
TEST_F(TxnFixture, FinishSparesTheSameRequestSentAgain) {
  RequestTxn txn = begin("r.IN", "req");
  platform::FileInfo read;
  ASSERT_TRUE(platform::read_file_bounded(txn.request, 100, read).has_value());
  txn.request_file = read.stamp();
  ASSERT_TRUE(txn_save_response(txn, data(), as_bytes("done")).has_value());
  const fs::path again = tmp_.write("box/r.NEW", "req");
  ASSERT_TRUE(platform::rename(again, txn.request).has_value());
  ASSERT_TRUE(txn_finish(txn, data()).has_value());
  EXPECT_EQ(read_text(box() / "r.OUT"), "done");
  EXPECT_EQ(read_text(txn.request), "req");
}

// The answer takes the name the transport gives it, also for a request named only ".IN"; an
// answer name that is a second name of another file loses the name, never that file's content.
TEST_F(TxnFixture, AnswerNamesAreTheTransportsAndLinksAreNeverWrittenThrough) {
  struct Case {
    std::string request;
    std::string out;
  };
  const std::vector<Case> cases = {{"r.IN", "r.OUT"}, {".IN", ".OUT"}, {"a.b.IN", "a.b.OUT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const fs::path precious = tmp_.write("precious-" + c.out, "data");
    fs::create_directories(box());
    fs::create_hard_link(precious, box() / c.out);
    RequestTxn txn = begin(c.request, "req " + c.request);
    ASSERT_TRUE(txn_save_response(txn, data(), as_bytes("answer")).has_value());
    ASSERT_TRUE(txn_finish(txn, data()).has_value());
    EXPECT_EQ(read_text(box() / c.out), "answer");
    EXPECT_EQ(read_text(precious), "data");
  }
}

// A finish delivers only the registered answer: the one kept beside the registry, so that a
// RESPONSE.ANS changed in the box changes nothing, and a kept one that no longer matches is
// refused.
TEST_F(TxnFixture, FinishGivesOnlyTheRegisteredAnswer) {
  for (const bool kept_changed : {false, true}) {
    SCOPED_TRACE(kept_changed ? "the kept answer changed too" : "changed in the box");
    RequestTxn txn = begin("r.IN", "x");
    ASSERT_TRUE(txn_save_response(txn, data(), as_bytes("answer")).has_value());
    ASSERT_TRUE(platform::write_file(txn.txn_dir / "RESPONSE.ANS", "forged").has_value());
    if (kept_changed) {
      ASSERT_TRUE(
          platform::write_file(txn_internal::saved_response_path(data(), txn.txn_dir), "forged")
              .has_value());
    }
    EXPECT_EQ(txn_finish(txn, data()).has_value(), !kept_changed);
    EXPECT_EQ(read_text(box() / "r.OUT"), kept_changed ? "<missing>" : "answer");
    fs::remove(box() / "r.OUT");
    (void)txn_discard(txn.txn_dir, data());
  }
}

// An answer registered by the FNV-1a hash, as servers before XXH3 did, is delivered, and its
// record stays as it was while other records change.
TEST_F(TxnFixture, AnAnswerRegisteredByFnvIsDelivered) {
  RequestTxn txn = begin("r.IN", "x");
  ASSERT_TRUE(txn_save_response(txn, data(), as_bytes("answer")).has_value());
  const std::string id = txn.txn_dir.filename().string();
  const fs::path registry = data() / kTxnRegistryName;
  std::string text = read_text(registry);
  const std::string record = fmt::format("R {} 6 {:016x}\n", id, xxh3_64(as_bytes("answer")));
  const std::size_t at = text.find(record);
  ASSERT_NE(at, std::string::npos) << text;
  const std::string old = fmt::format("C {} 6 {:016x}\n", id, fnv1a64(as_bytes("answer")));
  text.replace(at, record.size(), old);
  ASSERT_TRUE(platform::write_file(registry, text).has_value());
  RequestTxn other = begin("s.IN", "y");
  EXPECT_NE(read_text(registry).find(old), std::string::npos);
  ASSERT_TRUE(txn_finish(txn, data()).has_value());
  EXPECT_EQ(read_text(box() / "r.OUT"), "answer");
  ASSERT_TRUE(txn_discard(other.txn_dir, data()).has_value());
}

// The server that has just saved the answer delivers its own bytes: a forged or vanished
// RESPONSE.ANS changes nothing of what the client gets, and the folder goes all the same.
TEST_F(TxnFixture, FinishOfTheAnswerJustSavedDeliversThoseBytes) {
  for (const bool vanished : {false, true}) {
    SCOPED_TRACE(vanished ? "vanished" : "forged");
    RequestTxn txn = begin("r.IN", "x");
    ASSERT_TRUE(txn_save_response(txn, data(), as_bytes("answer")).has_value());
    const fs::path saved = txn.txn_dir / "RESPONSE.ANS";
    if (vanished) {
      fs::remove(saved);
    } else {
      ASSERT_TRUE(platform::write_file(saved, "forged").has_value());
    }
    ASSERT_TRUE(txn_finish_saved(txn, data(), as_bytes("answer")).has_value());
    EXPECT_EQ(read_text(box() / "r.OUT"), "answer");
    EXPECT_FALSE(fs::exists(box() / "r.IN"));
    EXPECT_FALSE(fs::exists(txn.txn_dir));
    fs::remove(box() / "r.OUT");
  }
}

// An answer that its request wrote into the folder as it was made (past the bytes it may hold in
// memory) is registered by what was written, and only those bytes go out: a file changed in the
// folder after it was saved, whether the same length or not, changes nothing of what the live
// finish and the one of a recovery deliver, since both give the copy kept beside the registry.
TEST_F(TxnFixture, AnAnswerMadeInTheFolderGoesOutOnlyAsItWasMade) {
  std::string made;
  for (int k = 0; k < 3000; ++k) made += fmt::format("line {} of the answer\r\n", k);
  struct Case {
    std::string what;
    std::string forged;  // RESPONSE.ANS after the save; empty: left as it is
    bool recovery;       // finished as a recovery finishes, from the folder alone
  };
  std::string same_length = made;
  same_length[same_length.size() / 2] ^= 1;
  const std::vector<Case> cases = {
      {"untouched", "", false},
      {"untouched, by a recovery", "", true},
      {"one byte changed", same_length, false},
      {"one byte changed, by a recovery", same_length, true},
      {"cut short", made.substr(0, 100), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RequestTxn txn = begin("r.IN", "x");
    AnswerSpool answer(txn.txn_dir / "RESPONSE.ANS", 1000, {}, 2);
    for (std::size_t at = 0; at < made.size(); at += 700) {
      ASSERT_TRUE(answer.append(as_bytes(std::string_view(made).substr(at, 700))));
    }
    ASSERT_TRUE(answer.on_disk());
    ASSERT_TRUE(txn_save_response(txn, data(), answer).has_value());
    EXPECT_EQ(read_text(txn.txn_dir / "RESPONSE.ANS"), made);
    if (!c.forged.empty()) {
      ASSERT_TRUE(platform::write_file(txn.txn_dir / "RESPONSE.ANS", c.forged).has_value());
    }
    const bool finished = c.recovery ? txn_finish(txn, data()).has_value()
                                     : txn_finish_saved(txn, data(), answer).has_value();
    EXPECT_TRUE(finished);
    EXPECT_EQ(read_text(box() / "r.OUT"), made);
    EXPECT_FALSE(fs::exists(box() / "r.ANS"));
    EXPECT_FALSE(fs::exists(txn.txn_dir));
    fs::remove(box() / "r.OUT");
    fs::remove(box() / "r.IN");
  }
}

// An answer made in the folder that a client reaches between its end and the commit: one whose
// name it removes or renames another file over is still kept and delivered as it was made; one it
// writes into fails to be kept, before the request's change would be kept, and nothing of it is
// kept. A change is never kept without its answer.
TEST_F(TxnFixture, AnAnswerAClientReachesBeforeTheCommitIsKeptAsMadeOrNotAtAll) {
  std::string made;
  for (int k = 0; k < 300; ++k) made += fmt::format("line {} of the answer\r\n", k);
  struct Case {
    const char* what;
    bool kept;
  };
  // Windows refuses the first two while the server holds the file open; what is tried is the
  // same, and so is the outcome.
  for (const Case c :
       {Case{"removed", true}, Case{"renamed over", true}, Case{"written into", false}}) {
    SCOPED_TRACE(c.what);
    RequestTxn txn = begin("r.IN", "x");
    const fs::path response = txn.txn_dir / "RESPONSE.ANS";
    AnswerSpool answer(response, 1000, {}, 2);
    ASSERT_TRUE(answer.append(as_bytes(made)));
    ASSERT_TRUE(answer.keep_in_file(true).has_value());
    std::error_code refused;
    const std::string forged(made.size(), 'F');
    if (std::string_view(c.what) == "removed") {
      fs::remove(response, refused);
    } else if (std::string_view(c.what) == "renamed over") {
      ASSERT_TRUE(platform::write_file(box() / "forged", forged).has_value());
      fs::rename(box() / "forged", response, refused);
    } else {
      std::fstream into(response, std::ios::in | std::ios::out | std::ios::binary);
      ASSERT_TRUE(into.is_open());
      into.write(forged.data(), static_cast<std::streamsize>(forged.size()));
    }
    const Status kept = txn_keep_answer(txn, data(), answer);
    ASSERT_EQ(kept.has_value(), c.kept);
    if (!c.kept) {
      EXPECT_EQ(kept.error().kind, ErrorKind::kInvalidData);
      EXPECT_FALSE(fs::exists(txn_internal::saved_response_path(data(), txn.txn_dir)));
      answer.clear();  // as the transport does before it answers the error
      ASSERT_TRUE(txn_discard(txn.txn_dir, data()).has_value());
    } else {
      const Status saved = txn_save_response(txn, data(), answer);
      ASSERT_TRUE(saved) << saved.error().message;
      EXPECT_TRUE(txn_finish_saved(txn, data(), answer).has_value());
      EXPECT_EQ(read_text(box() / "r.OUT"), made);
      EXPECT_FALSE(fs::exists(txn.txn_dir));
      fs::remove(box() / "r.OUT");
    }
    fs::remove(box() / "r.IN");
    fs::remove(box() / "forged", refused);
  }
}

}  // namespace
}  // namespace qor
