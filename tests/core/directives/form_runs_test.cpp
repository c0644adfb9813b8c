// What R and G share: the checks before a run, how its printed lines, errors and questions
// become the answer, and the account functions a run may call.
#include <gtest/gtest.h>

#include "base_builder/base_builder.hpp"
#include "core/box/answer_spool.hpp"
#include "core/directives/directives.hpp"
#include "core/directives/form_fixture.hpp"
#include "core/dispatcher/balance_rebuild.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "core/dispatcher/request_run.hpp"
#include "core/test_users.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "shared/forms/form_entry.hpp"
#include "shared/forms/response_cache.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

using form_testing::FormDirectivesTest;

using Lines = std::vector<std::string>;

TEST_F(FormDirectivesTest, ChecksBeforeTheRun) {
  BasicDispatcher d = build();
  struct Case {
    std::string user, key, directive;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {"ADMIN", "K1", "R", {"E-04: непpавильная команда"}},
      {"ADMIN", "K1", "RABC", {"E-04: непpавильная команда"}},
      {"ADMIN", "K1", "R   ", {"E-01: незавеpшенная команда"}},
      {"ADMIN", "K1", "G  ", {"E-01: незавеpшенная команда"}},
      {"NOBODY", "K1", "R ABC", {"E-04: непpавильная команда"}},
      {"ADMIN", "K9", "R ABC", {"E-04: непpавильная команда"}},
      {"CLERK", "K2", "R ABC extra", {"отчет ABC"}},
      {"CLERK", "K2", "R abc", {"E-03: нет пpава на запуск фоpмы abc"}},
      {"CLERK", "K2", "R ABD", {"E-03: нет пpава на запуск фоpмы ABD"}},
      {"CLERK", "K2", "G ·", {"E-03: нет пpава на использование диpективы G"}},
      {"SMALL", "K3", "G ·", {"E-03: нет пpава на использование диpективы G"}},
      {"SMALL", "K3", "R ABC", {"E-03: нет пpава на запуск фоpмы ABC"}},
      {"ADMIN", "K1", "r abc", {"отчет ABC"}},
      {"ADMIN", "K1", "R ERR", {"E-27: 3:1  Не найдена метка nowhere"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(d, c.user, c.key, c.directive), c.lines) << c.directive;
  }
}

// What a form printed keeps its place: before the error that ended its run, and around a line
// of its own that reads as an error line (which stops the request).
TEST_F(FormDirectivesTest, PrintedLinesKeepTheirPlace) {
  BasicDispatcher d = build();
  EXPECT_EQ(run(d, "ADMIN", "K1", "R LATE"),
            (Lines{"первая", "вторая", "E-27: 4:1  Не найдена метка nowhere"}));
  const DirectiveAnswer own = answer(d, request(d, "ADMIN", "K1", "R OWN"));
  EXPECT_EQ(answer_text_lines(own), (Lines{"до", "E-5 свой текст", "после"}));
  EXPECT_EQ(answer_error_line(own), "E-5 свой текст");
}

TEST_F(FormDirectivesTest, AccountFunctionsOfFormsNeedNoERight) {
  // The E right widens directive E only: a form or program of a user without it still reads
  // the balances, while the same user's E is refused them.
  write("BAL.RPT", "* остаток\r\nx = [ea 50] + 7\r\nостаток ^^^x\r\n");
  BasicDispatcher d = build();
  EXPECT_EQ(run(d, "ADMIN", "K1", "R BAL"), Lines{"остаток    7"});
  DirectiveRequest g = request(d, "ADMIN", "K1", "G ·");
  g.header.program_lines =
      std::vector<Bytes>{to_cp866_bytes("x = [ea 50] + 7"), to_cp866_bytes("остаток ^^^x")};
  EXPECT_EQ(answer_text_lines(answer(d, g)), Lines{"остаток    7"});
  EXPECT_EQ(run(d, "ADMIN", "K1", "E [EA(50)]"), Lines{"E-03: нет пpава на вызов функции EA"});
}

TEST_F(FormDirectivesTest, AKeptRebuildErrorRefusesEveryRun) {
  BasicDispatcher d = build();
  ASSERT_TRUE(rebuild_balance_for_request(d, {}));
  d.marks.rebuild_error = "плохо";
  EXPECT_EQ(run(d, "ADMIN", "K1", "R ABC"), Lines{"E-02: ошибка постpоения баланса - плохо"});
  EXPECT_EQ(run(d, "ADMIN", "K1", "G ·"), Lines{"E-02: ошибка постpоения баланса - плохо"});
}

TEST_F(FormDirectivesTest, QuestionsAreTheWholeAnswer) {
  BasicDispatcher d = build();
  const DirectiveAnswer asked = answer(d, request(d, "ADMIN", "K1", "R ASK"));
  EXPECT_TRUE(asked.replaced);
  EXPECT_EQ(asked.lines, Lines{"Q-?: Сумма?"});
  EXPECT_EQ(run(d, "ADMIN", "K1", "R ASK ·12·"), Lines{"сумма    12"});
}

// Within a request, a stored form's report goes on to the request's answer as it is printed:
// the directive's answer keeps what came after the last piece it handed on, and the two together
// are the bytes of the answer the form gives when it is held whole. A report the response cache
// may keep is held whole up to the cache's bound; one handed on is one the cache does not keep,
// and an older answer of its line is no longer given.
TEST_F(FormDirectivesTest, AReportGoesOnToTheRequestsAnswerAsItIsPrinted) {
  write("LONG.RPT", "* длинный\r\nfor i = 1 to 3000\r\nстрока отчета ^i\r\nendfor\r\n");
  BasicDispatcher d = build();
  // Run each time, never answered from the cache; the cache is still offered the answer.
  DirectiveRequest r = request(d, "ADMIN", "K1", "R LONG");
  r.header.cache_allowed = false;
  Bytes whole;
  write_answer_bytes(answer(d, r), whole);
  ASSERT_GT(whole.size(), 40000u);
  constexpr std::uint64_t kHold = 4096;
  struct Case {
    const char* what;
    const char* config;  // CACHE/CONFIG.TXT; none: no cache
    std::uint64_t cache_bytes;
    bool handed;
  };
  const Case cases[] = {
      {"no cache", nullptr, 0, true},
      {"a cache that keeps it", "ALL+", 1 << 20, false},
      {"a cache it is too long for", "ALL+", 10000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.config != nullptr) {
      ASSERT_TRUE(platform::create_directories(folder_.path() / "CACHE"));
      write("CACHE/CONFIG.TXT", c.config);
    }
    d.services.response_cache.reset();
    d.settings.cache_bounds.bytes = c.cache_bytes;
    // An older answer of the line, which a report too long for the cache must not leave behind.
    if (c.config != nullptr) {
      cache_store(loaded_cache(d.services.response_cache, folder_.path()), r.header.line_text,
                  r.header.directive_column, "LONG", CachedAnswer{{"старый"}, std::nullopt}, 1, {},
                  d.settings.cache_bounds);
    }
    testing::TempFolder box;
    AnswerSpool spool(AnswerSpool::InBox{box.path()}, kHold, {});
    RequestRun run{RequestClock(60, 600), RequestStop({}, {}, {}), &spool, std::nullopt};
    auto answered = dispatch_request(d, directive_table(), r, &run);
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(answered->handed_from.has_value(), c.handed);
    if (c.handed) {
      EXPECT_EQ(answered->handed_from, 0u);
      EXPECT_GT(spool.size(), whole.size() - kHold);
      EXPECT_LT(answered->encoded.size(), kHold);
    } else {
      EXPECT_EQ(spool.size(), 0u);
    }
    write_answer_bytes(std::move(*answered), spool);
    ASSERT_TRUE(spool.keep_in_file(false));
    EXPECT_EQ(platform::read_file(spool.file()), whole);
    if (c.config != nullptr) {
      const FormResponseCache& cache = *d.services.response_cache;
      const std::optional<Bytes> kept = cache_lookup_bytes(cache, r.header.line_text);
      EXPECT_EQ(kept.has_value(), !c.handed);
      if (kept) {
        EXPECT_EQ(*kept, whole);
      }
    }
    spool.close_file();
  }
}

}  // namespace
}  // namespace qor
