// The base image through the built qor-server: a normal stop writes it, the next start on the
// unchanged base takes it instead of rebuilding and serves the same balances and cross cells
// through E as a cold start; every stale and damaged image is logged and leads to a cold start;
// and a server killed while writing the image never leaves a half image behind.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "platform/fault_seam.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "shared/image/base_files.hpp"
#include "shared/image/image_io.hpp"
#include "support/image_seal.hpp"
#include "support/server_process.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using qor::testing::ServerProcess;
using qor::testing::TempFolder;

Bytes le32(std::uint32_t v) {
  return Bytes{static_cast<Byte>(v), static_cast<Byte>(v >> 8), static_cast<Byte>(v >> 16),
               static_cast<Byte>(v >> 24)};
}

template <class T>
void put_le(Bytes& bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// The pending month of the cross cell of a pair: after the two names, 13 months and the mask.
std::size_t cross_pending_month_at(const Bytes& image, std::string_view debit,
                                   std::string_view credit) {
  const Bytes names = le32(static_cast<std::uint32_t>(debit.size())) + to_cp866_bytes(debit) +
                      le32(static_cast<std::uint32_t>(credit.size())) + to_cp866_bytes(credit);
  const std::size_t at = qor::testing::image_offset_of(image, names);
  EXPECT_NE(at, std::string::npos) << "the image has no cell " << debit << " " << credit;
  return at + names.size() + 13 * 8 + 2;
}

Bytes extrd_record(std::string_view text) {
  Bytes record(256, 0);
  const Bytes bytes = to_cp866_bytes(text);
  record[0] = static_cast<Byte>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), record.begin() + 1);
  return record;
}

class BaseImageEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    TestBase base;
    base.year = 2024;
    base.users = {{"CLERK", "K1", {"E", "P", "T ·ALL·"}}};
    for (int a = 1; a <= 4; ++a) {
      TestAccount account{fmt::format("{}0", a), fmt::format("Счет {}", a), 0.0, {}};
      for (int s = 1; s <= 2; ++s) {
        account.subaccounts.push_back(
            {fmt::format("{}0.{}", a, s), fmt::format("Субсчет {}", s), 3.0 * a + s, {}});
      }
      base.accounts.push_back(account);
    }
    // Enough accounts that the image is larger than a pipe's buffer.
    for (int a = 1; a <= 50; ++a)
      base.accounts.push_back({fmt::format("9{:02}", a), "Прочие", 0.0, {}});
    base.operation_kinds = {
        cas_group("G", {cas_kind("K1", {"10.1 20.1"}), cas_kind("K2", {"30.2 40.1", "10.2 ="}),
                        cas_kind("K3", {"40.2 10.1"})})};
    const char* kinds[] = {"K1", "K2", "K3"};
    for (int i = 0; i < 90; ++i) {
      base.operations.push_back(
          {1 + i % 11, 1 + i % 27, {"G", kinds[i % 3]}, 0.25 * (i + 5), "оп", "КЛ", 0});
    }
    ASSERT_TRUE(write_test_base(base, data()));
    ASSERT_TRUE(platform::write_file(data() / "PROTO.RPT", to_cp866_bytes("док % Номер %\r\n")));
    ASSERT_TRUE(
        platform::write_file(data() / "FACTS.B", to_cp866_bytes("01.02.2023\nS=док\nN=12.5\n\n")));
    ASSERT_TRUE(platform::write_file(data() / "EXTRA.B", to_cp866_bytes("КУРС USD N=91.5\n")));
    ASSERT_TRUE(platform::write_file(data() / "FIRST.RPT", std::string_view("* пролог\r\n")));
    Bytes extrd = extrd_record("A1 N= 5.00000000000000e+000");
    extrd += extrd_record("Текст S=значение");
    ASSERT_TRUE(platform::write_file(data() / "EXTRD.DAT", extrd));
  }

  fs::path data() const { return folder_.path() / "data"; }
  fs::path box() const { return folder_.path() / "box"; }
  fs::path image() const { return data() / "_BASEIMG_.QOR"; }
  Bytes image_bytes() const { return platform::read_file(image()).value_or(Bytes()); }
  void put_image(const Bytes& bytes) const { ASSERT_TRUE(platform::write_file(image(), bytes)); }

  // Starts the server with the base's date and the extra options, and waits until it serves.
  ServerProcess& start(std::vector<std::string> extra = {},
                       const std::vector<std::string>& environment = {}) {
    std::vector<std::string> args{data().string(), box().string(), "--date", "2024-11-20"};
    args.insert(args.end(), extra.begin(), extra.end());
    // A killed server leaves its last state behind; the new one must be seen serving.
    fs::remove(data() / "_STATUS_.QOR");
    server_.emplace(args, folder_.path() / fmt::format("run{}", ++runs_), environment);
    EXPECT_TRUE(qor::testing::wait_for_state(data(), "serving")) << server_->err();
    return *server_;
  }
  // Stops the server normally; gives its standard output.
  std::string stop() {
    EXPECT_EQ(server_->stop(), 0);
    return server_->out();
  }

  std::vector<std::string> ask(const std::vector<std::string>& directives) {
    Bytes request;
    for (const std::string& d : directives) request += qor::testing::request_line("CLERK", "K1", d);
    auto answer = qor::testing::ask_box(box(), fmt::format("R{}", ++asked_), request);
    std::vector<std::string> lines;
    if (!answer) return {"<no answer>"};
    const std::string text = cp866_to_string(*answer);
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find("\r\n", at);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(at, end - at));
      at = end + 2;
    }
    return lines;
  }

  // Balances, turnovers, an extra parameter and cross cells of the base.
  std::vector<std::string> balances() {
    std::vector<std::string> e;
    for (const char* code : {"10", "10.1", "10.2", "20.1", "30.2", "40", "40.1", "40.2"}) {
      e.push_back(fmt::format("E [EA('{}',11)]", code));
      e.push_back(fmt::format("E [OD('{}',1,11)]", code));
      e.push_back(fmt::format("E [OK('{}',1,11)]", code));
      e.push_back(fmt::format("E [OD('{}',11,11)]", code));
      e.push_back(fmt::format("E [BA('{}',1)]", code));
      e.push_back(fmt::format("E [BA('{}',11)]", code));
    }
    for (const char* pair :
         {"'10.1','20.1'", "'30.2','40.1'", "'40.2','10.1'", "10,20", "30,40", "40,10"}) {
      e.push_back(fmt::format("E [AP({},11)]", pair));
      e.push_back(fmt::format("E [MP({},11)]", pair));
      e.push_back(fmt::format("E [MP({},3)]", pair));
    }
    e.push_back("E [EP('10.2',1,11)]");
    return ask(e);
  }

  TempFolder folder_;
  std::optional<ServerProcess> server_;
  int runs_ = 0;
  int asked_ = 0;
};

TEST_F(BaseImageEndToEnd, RestartTakesTheImageAndServesWhatAColdStartServes) {
  start();
  EXPECT_NE(server_->out().find("Баланс пересчитан с месяца 1"), std::string::npos);
  EXPECT_EQ(ask({"O 10 ·G·K1·", "O 2.5 ·G·K2·", "O 4 ·G·K3·"}).size(), 1U);
  const std::vector<std::string> served = balances();
  ASSERT_GT(served.size(), 10U);
  const std::string first = stop();
  ASSERT_TRUE(fs::exists(image()));
  EXPECT_NE(first.find(fmt::format("Образ базы записан ({} байт): следующий запуск — "
                                   "восстановление из образа.",
                                   fs::file_size(image()))),
            std::string::npos)
      << first;

  start();
  const std::string restored = server_->out();
  const std::regex loaded(
      "База восстановлена из образа \\(счетов 63, фактов 1, записей шахматки [1-9][0-9]*\\) — "
      "за [0-9]+ мс вместо холодного старта\\.");
  EXPECT_TRUE(std::regex_search(restored, loaded)) << restored;
  EXPECT_EQ(restored.find("Баланс пересчитан"), std::string::npos) << restored;
  EXPECT_LT(restored.find("База восстановлена из образа"), restored.find("Ctrl+C — выход."));
  auto status = qor::testing::read_status(data());
  EXPECT_EQ(status["last_rebuild_start_month"], "1");
  EXPECT_EQ(status["last_rebuild_ms"], "0");
  EXPECT_EQ(balances(), served);
  stop();

  const Bytes image_before = *platform::read_file(image());
  start({"--no-base-image"});
  const std::string cold = server_->out();
  EXPECT_NE(cold.find("Баланс пересчитан с месяца 1"), std::string::npos) << cold;
  EXPECT_EQ(cold.find("Образ базы"), std::string::npos) << cold;
  EXPECT_EQ(balances(), served);
  EXPECT_EQ(stop().find("Образ базы записан"), std::string::npos);
  EXPECT_EQ(platform::read_file(image()), image_before) << "--no-base-image writes no image";
}

// Every fault an image can have, as the user meets it: the start logs the reason or the error of
// the first check the image fails, in the order of its fields, and starts cold; a stale image is
// kept for the next stop to replace, a damaged one removed.
TEST_F(BaseImageEndToEnd, StaleAndDamagedImagesLeadToAColdStart) {
  start();
  stop();
  // The header's fields lie after the banner, whose length is bytes 8..11.
  const auto after_banner = [&](const Bytes& bytes) {
    std::uint32_t length = 0;
    std::memcpy(&length, bytes.data() + 8, sizeof length);
    return std::size_t{12} + length;
  };
  const auto change_image = [&](std::function<void(Bytes&)> edit) {
    return [this, edit] {
      Bytes bytes = image_bytes();
      edit(bytes);
      put_image(bytes);
    };
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> options;
    std::string line;
    bool kept;
  };
  const std::string skipped = "Образ базы пропущен (";
  const std::string refused = "Образ базы отклонён (";
  const std::string removed = "); файл образа удалён — холодный старт.";
  const std::vector<Case> cases = {
      {"another date",
       [] {},
       {"--date", "2024-11-21"},
       skipped + "сменился рабочий год, текущий месяц или день) — холодный старт.",
       true},
      {"one more form",
       [&] { ASSERT_TRUE(platform::write_file(data() / "NEW.RPT", std::string_view("*\r\n"))); },
       {},
       skipped + "изменился набор файлов базы) — холодный старт.",
       true},
      {"touched prologue",
       [&] {
         const fs::path p = data() / "FIRST.RPT";
         fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(3));
       },
       {},
       skipped + "изменился файл FIRST.RPT) — холодный старт.",
       true},
      {"other fact months",
       [] {},
       {"--factmonths", "1", "3"},
       skipped + "изменились параметры --factmonths) — холодный старт.",
       true},
      {"format version 6",
       change_image([](Bytes& b) { b[4] = 6; }),
       {},
       skipped + "другая версия формата образа) — холодный старт.",
       true},
      {"changed banner byte",
       change_image([](Bytes& b) { b[12] ^= 0x01; }),
       {},
       skipped + "образ записан другой версией сервера) — холодный старт.",
       true},
      {"one byte appended",
       change_image([](Bytes& b) { b.push_back(0); }),
       {},
       refused + "Образ базы содержит лишние данные в конце файла." + removed,
       false},
      {"only the magic",
       change_image([](Bytes& b) { b.resize(4); }),
       {},
       refused + "Образ базы обрезан." + removed,
       false},
      {"banner length past the end",
       change_image([](Bytes& b) { std::memset(b.data() + 8, 0xFF, 4); }),
       {},
       refused + "Образ базы обрезан." + removed,
       false},
      {"month flag of 2",
       change_image([&](Bytes& b) { b[after_banner(b) + 12] = 2; }),
       {},
       refused + "Образ базы: неверное логическое значение." + removed,
       false},
      {"4294967295 base files",
       change_image([&](Bytes& b) { std::memset(b.data() + after_banner(b) + 24, 0xFF, 4); }),
       {},
       refused + "Образ базы поврежден: недопустимая длина 4294967295." + removed,
       false},
      {"changed amount",
       change_image([](Bytes& b) {
         const std::size_t record = qor::testing::account_record_at(b, "10.1");
         ASSERT_NE(record, std::string::npos);
         put_le(b, record + qor::testing::kRecordMonth1Debit, 1234.5);
       }),
       {},
       refused + "Образ базы поврежден: контрольная сумма не совпадает." + removed,
       false},
  };
  for (const Case& c : cases) {
    c.change();
    const Bytes before = platform::read_file(image()).value_or(Bytes());
    start(c.options);
    const std::string out = server_->out() + server_->err();
    EXPECT_NE(out.find(c.line), std::string::npos) << c.what << ":\n" << out;
    EXPECT_NE(out.find("Баланс пересчитан с месяца 1"), std::string::npos) << c.what;
    EXPECT_EQ(out.find("База восстановлена из образа"), std::string::npos) << c.what;
    if (c.kept) {
      EXPECT_EQ(platform::read_file(image()), before) << c.what << ": a stale image is kept";
    } else {
      EXPECT_FALSE(fs::exists(image())) << c.what << ": a damaged image is removed";
    }
    stop();
    // The next case starts from an image of the base as it is now.
    start();
    stop();
  }
}

// A cross cell pending in a month past 12 (its checksum made right, as a careful forger would):
// the image is refused and the start is cold, so that the next operation of another month, whose
// rebuild switches every cell to its month, finds no such cell and the server goes on serving.
TEST_F(BaseImageEndToEnd, CrossMatrixMonthPastTwelveIsRefusedAndTheServerLives) {
  start();
  stop();
  for (const std::uint32_t month : {13U, 0x7FFFFFFFU}) {
    Bytes bytes = image_bytes();
    put_le(bytes, cross_pending_month_at(bytes, "10.1", "20.1"), month);
    put_image(qor::testing::resealed(bytes));
    start();
    const std::string out = server_->out() + server_->err();
    EXPECT_NE(out.find("Образ базы отклонён (Образ базы: повреждена ячейка шахматки.); файл "
                       "образа удалён — холодный старт."),
              std::string::npos)
        << month << ":\n"
        << out;
    EXPECT_NE(out.find("Баланс пересчитан с месяца 1"), std::string::npos) << month;
    const std::vector<std::string> entered = ask({"O MC=3 DC=5 7 ·G·K1·"});
    ASSERT_EQ(entered.size(), 1U) << month;
    EXPECT_FALSE(entered[0].starts_with("E-")) << entered[0];
    // The rebuild from March has run: the server still answers, with the new operation in.
    EXPECT_EQ(ask({"E [OD('10.1',3,3)]"}).size(), 1U) << month;
    stop();
  }
}

// A changed byte of an account's balances that the range and chart checks see before the
// checksum: the start is cold and serves what a cold start serves, and the image of its stop is
// sound again.
TEST_F(BaseImageEndToEnd, ChangedBalancesAreRefusedAndAColdStartServes) {
  start();
  const std::vector<std::string> served = balances();
  ASSERT_GT(served.size(), 10U);
  stop();
  using qor::testing::kRecordDebitMask;
  using qor::testing::kRecordMonth1Debit;
  using qor::testing::kRecordOpeningBalance;
  using qor::testing::kRecordPendingMonth;
  struct Case {
    const char* what;
    std::function<void(Bytes&, std::size_t)> change;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"opening balance",
       [](Bytes& b, std::size_t r) { put_le(b, r + kRecordOpeningBalance, 1000.5); },
       "Образ базы: запись счета не совпадает с ACNT.A4Z."},
      {"pending month", [](Bytes& b, std::size_t r) { b[r + kRecordPendingMonth] = 13; },
       "Образ базы: повреждена запись счета."},
      {"debit mask",
       [](Bytes& b, std::size_t r) { put_le<std::uint16_t>(b, r + kRecordDebitMask, 0xFFFF); },
       "Образ базы: повреждена запись счета."},
      {"NaN turnover",
       [](Bytes& b, std::size_t r) {
         put_le(b, r + kRecordMonth1Debit, std::numeric_limits<double>::quiet_NaN());
       },
       "Образ базы: повреждена запись счета."},
  };
  for (const Case& c : cases) {
    Bytes bytes = image_bytes();
    const std::size_t record = qor::testing::account_record_at(bytes, "10.1");
    ASSERT_NE(record, std::string::npos);
    c.change(bytes, record);
    put_image(bytes);
    start();
    const std::string out = server_->out() + server_->err();
    EXPECT_NE(out.find(fmt::format("Образ базы отклонён ({}); файл образа удалён — холодный "
                                   "старт.",
                                   c.refusal)),
              std::string::npos)
        << c.what << ":\n"
        << out;
    EXPECT_EQ(balances(), served) << c.what;
    stop();
    ASSERT_TRUE(fs::exists(image())) << c.what;
  }
  // The image the last cold start wrote is taken again.
  start();
  EXPECT_NE(server_->out().find("База восстановлена из образа"), std::string::npos)
      << server_->out();
  EXPECT_EQ(balances(), served);
  stop();
}

// The base file list an image holds.
std::vector<BaseFileEntry> stored_file_list(const Bytes& image) {
  BaseImageReader r(image);
  EXPECT_TRUE(r.read_bytes(8));
  EXPECT_TRUE(r.read_string());
  EXPECT_TRUE(r.read_bytes(24));
  std::vector<BaseFileEntry> list;
  auto count = r.read_count(20);
  EXPECT_TRUE(count);
  for (std::uint32_t i = 0; count && i < *count; ++i) {
    BaseFileEntry entry;
    entry.name = r.read_string().value_or("?");
    entry.size = r.read_u64().value_or(0);
    entry.modified_ns = r.read_i64().value_or(0);
    list.push_back(entry);
  }
  return list;
}

// The image a stop writes holds the base file list of the files as that stop leaves them, so the
// next start takes it: after a cold start that made EXTRD.DAT, after requests that wrote and
// reset values of it, and with a link to a base file put under the image's temporary name
// (written through, the link carried the image into EXTRD.DAT after the list was taken, and
// the next start found "изменился файл EXTRD.DAT"), or a pipe there, which is replaced too.
TEST_F(BaseImageEndToEnd, ImageOfAStopMatchesTheFilesItLeaves) {
  struct Case {
    const char* what;
    std::function<void()> before_start;
    std::vector<std::string> requests;
    std::function<void()> before_stop;
  };
  const fs::path temp = data() / "_BASEIMG_.TMP";
  const std::vector<Case> cases = {
      {"cold start without EXTRD.DAT", [&] { fs::remove(data() / "EXTRD.DAT"); }, {}, [] {}},
      {"values written and reset",
       [] {},
       {"E [SED('K',5)]", "E [SED('Z',0)]", "E [SED('K',0)]"},
       [] {}},
      {"temporary name linked to EXTRD.DAT",
       [] {},
       {"E [SED('K',5)]"},
       [&] { fs::create_symlink(data() / "EXTRD.DAT", temp); }},
      {"temporary name linked to a form",
       [] {},
       {},
       [&] { fs::create_symlink(data() / "FIRST.RPT", temp); }},
      {"pipe under the temporary name",
       [] {},
       {},
       [&] { ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    fs::remove(image());
    c.before_start();
    start();
    for (const std::string& request : c.requests) ask({request});
    c.before_stop();
    const Bytes form = *platform::read_file(data() / "FIRST.RPT");
    EXPECT_NE(stop().find("Образ базы записан"), std::string::npos) << c.what;
    EXPECT_EQ(platform::read_file(data() / "FIRST.RPT"), form) << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp))) << c.what;
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(image()))) << c.what;
    auto now = list_base_files(data());
    ASSERT_TRUE(now);
    EXPECT_EQ(stored_file_list(image_bytes()), *now) << c.what;
    start();
    EXPECT_NE(server_->out().find("База восстановлена из образа"), std::string::npos)
        << c.what << ":\n"
        << server_->out();
    stop();
  }
}

// The first write of the image at shut-down fails (the fault seam, armed just before the stop,
// counts the image's writes only): the failure is logged, the temporary file removed and the
// old image left, which the next start takes.
TEST_F(BaseImageEndToEnd, FailedWriteAtShutDownKeepsTheOldImage) {
  if (!platform::kFaultSeam) GTEST_SKIP() << "built without the fault seam (QOR_FAULT_SEAM)";
  start();
  stop();
  const Bytes old_image = *platform::read_file(image());
  const fs::path arm = folder_.path() / "arm";
  start({}, {"QOR_FAULT_ARM=" + arm.string(), "QOR_FAULT_AT=1", "QOR_FAULT_ACTION=fail",
             "QOR_FAULT_IGNORE=_STATUS_,QorServer-,_TXNREG_,EXTRD,extrd,ACNT,UPTI"});
  ASSERT_TRUE(platform::write_file(arm, std::string_view("")));
  std::string out = stop();
  out += server_->err();
  const fs::path temp = data() / "_BASEIMG_.TMP";
  EXPECT_NE(out.find("Запись образа базы не удалась: "), std::string::npos) << out;
  EXPECT_EQ(out.find("Образ базы записан"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp))) << "the temporary file is removed";
  EXPECT_EQ(platform::read_file(image()), old_image);
  start();
  EXPECT_NE(server_->out().find("База восстановлена из образа"), std::string::npos)
      << server_->out();
  stop();
}

// The test watches the data directory and stops the server the moment the temporary file of the
// image appears, then kills it: whatever the write had done by then, the next start finds a whole
// image (the old one, or the new one when the rename had already happened) and takes it.
TEST_F(BaseImageEndToEnd, ServerKilledWhileWritingTheImageLeavesAWholeImage) {
  start();
  stop();
  const Bytes old_image = *platform::read_file(image());

  start();
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, data().c_str(), IN_CREATE), 0);
  server_->interrupt();
  bool seen = false;
  alignas(inotify_event) char buffer[4096];
  while (!seen) {
    pollfd ready{watch, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, static_cast<int>(qor::testing::kServerWait.count())), 1)
        << "the image was never written";
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && std::string_view(event->name) == "_BASEIMG_.TMP") seen = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  server_->signal(SIGSTOP);
  server_->signal(SIGKILL);
  EXPECT_EQ(server_->wait(), 128 + SIGKILL);
  ::close(watch);
  const Bytes left = platform::read_file(image()).value_or(Bytes());
  if (left != old_image) {
    EXPECT_FALSE(fs::exists(data() / "_BASEIMG_.TMP")) << "a new image only after its rename";
  }

  start();
  const std::string out = server_->out() + server_->err();
  EXPECT_EQ(out.find("Образ базы отклонён"), std::string::npos) << out;
  EXPECT_NE(out.find("База восстановлена из образа"), std::string::npos) << out;
  stop();
}

}  // namespace
}  // namespace qor
