// A client's program run inside a request: what it renames or writes is saved into the request's
// transaction first, so that the rollback of the failed request puts every file back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base_builder/base_builder.hpp"
#include "core/directives/run_environment.hpp"
#include "core/dispatcher/batch_transaction.hpp"
#include "core/test_users.hpp"
#include "core/txn/txn_folder.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/program/compiler.hpp"
#include "support/file_text.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;

const auto read_text = testing::read_text_or_missing;

// Each test starts inside an open request: the base is on disk, the dispatcher is built over it,
// and a transaction and a batch have begun. Programs then run through run(), and the test itself
// decides whether to roll back.
class RequestRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestBase base;
    base.accounts = {{"01", "Основные средства", 0.0, {}}};
    base.operation_kinds = {cas_kind("Приход", {"Д01 К01"})};
    ASSERT_TRUE(write_test_base(base, data()));
    fs::create_directories(box());
    auto built = testing::build_test_dispatcher(
        data(), {.users = RightsTable{testing::test_user("ADMIN", "K1", true)}});
    ASSERT_TRUE(built) << built.error().message;
    d_ = std::move(*built);
    set_box_dir(d_.settings, box());
    const fs::path request = folder_.write("box/r.IN", "request");
    // The bytes given here are the text just written to r.IN, so the transaction folder is named
    // for that very request.
    auto txn = txn_dir_path(box(), request, as_bytes("request"));
    ASSERT_TRUE(txn);
    txn_ = *txn;
    ASSERT_TRUE(txn_begin(txn_, box(), data()));
    // The batch works in the folder txn_begin has just prepared, so it comes last; batch_rollback
    // must later be given the same folder.
    ASSERT_TRUE(batch_begin(d_, txn_.txn_dir, true, false));
  }

  // Compiles the lines as one program and runs it as ADMIN, the only user SetUp put in the rights
  // table, hence users.front().
  RunOutput run(const std::vector<std::string>& source) {
    RequestHeader header;
    header.user_name = "ADMIN";
    header.user_key = "K1";
    RunEnvironment env = new_request_run_environment(d_, header, &d_.knowledge.users.front());
    auto program = compile_coefficient(source, kFormMode, nullptr);
    EXPECT_TRUE(program);
    VariableTable variables = variable_table_new();
    return run_program(std::make_shared<const CompiledProgram>(std::move(*program)), variables,
                       env);
  }

  fs::path data() const { return folder_.path() / "data"; }
  fs::path box() const { return folder_.path() / "box"; }

  // Declared first, so destroyed last: the folder outlives the dispatcher and the transaction that
  // point into it.
  testing::TempFolder folder_;
  BasicDispatcher d_;
  RequestTxn txn_;
};

TEST_F(RequestRunTest, FilesChangedByAFailedProgramAreRestored) {
  ASSERT_TRUE(platform::write_file(data() / "A.TXT", "первый"));
  ASSERT_TRUE(platform::write_file(data() / "B.TXT", "второй"));
  // One run covers a file moved away (A), one overwritten (B) and one newly created (C). The last
  // line compiles but fails when run, after the files have changed.
  const RunOutput out =
      run({"renamefile 'A.TXT' to 'B.TXT'", "printstr 'новый' to > file 'C.TXT'", "x = 'a' * 2"});
  ASSERT_TRUE(out.error);
  // The error alone restores nothing: the changes are still on disk until the rollback.
  EXPECT_FALSE(platform::exists(data() / "A.TXT"));
  EXPECT_TRUE(platform::exists(data() / "C.TXT"));
  ASSERT_TRUE(d_.batch && d_.batch->touched);

  ASSERT_TRUE(batch_rollback(d_, txn_.txn_dir));
  EXPECT_EQ(read_text(data() / "A.TXT"), "первый");
  EXPECT_EQ(read_text(data() / "B.TXT"), "второй");
  EXPECT_FALSE(platform::exists(data() / "C.TXT"));
}

TEST_F(RequestRunTest, NamesOutsideTheDataDirectoryAreRefused) {
  // data and box are siblings, so this path leads from data to the existing r.IN; the refusal is
  // not for a missing file.
  const RunOutput out = run({"deletefile '..\\box\\r.IN'"});
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->message.ends_with("Не могу удалить файл ..\\box\\r.IN"));
  EXPECT_TRUE(platform::exists(box() / "r.IN"));
}

}  // namespace
}  // namespace qor
