// The main loop of the engine: one pass holds the archive pause of the manager, runs the transport
// over the box, saves and rebuilds what is due, carries out the day change and the reload after
// W OFF, and checks every reason to stop. A pass that finds nothing to stop for publishes
// "serving" and waits up to 15 ms, woken at once by a change in the box. Failures end the run with
// the codes of the engine; the pause file is read by server/archive_pause.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "core/box/box_walk.hpp"
#include "core/box/request_intake.hpp"
#include "core/dispatcher/save_accounts.hpp"
#include "core/dispatcher/update_markers.hpp"
#include "core/transport/transport.hpp"
#include "platform/fs.hpp"
#include "platform/memory.hpp"
#include "platform/path_text.hpp"
#include "server/archive_pause.hpp"
#include "server/engine_run.hpp"
#include "server/rebuild_driver.hpp"

namespace qor {
namespace {

constexpr std::int64_t kPassSleepMs = 15;
constexpr std::int64_t kPausePollMs = 50;
constexpr std::int64_t kFutureMonthRetryNs = 60'000'000'000;
constexpr std::int64_t kBoxComebackNs = 10'000'000'000;

std::string day_text(const YearMonthDay& date) {
  return fmt::format("{:02}.{:02}.{:04}", date.day, date.month, date.year);
}

class MainLoop {
 public:
  explicit MainLoop(EngineRun& run)
      : run_(run),
        pause_path_(run.options.datadir / std::string(kArchivePauseFileName)),
        known_date_(run.clock_date) {
    // Without a watch every pass simply waits its full time.
    if (!run_.intake) {
      run_.intake = std::make_shared<RequestIntake>();
      run_.intake->watch(run.options.boxdir);
    }
  }

  int run() {
    for (;;) {
      if (std::optional<EngineEnd> end = pass()) return end_run(run_, *end);
    }
  }

 private:
  BasicDispatcher& dispatcher() { return *run_.dispatcher; }
  const ServerLog& log() const { return run_.log(); }

  void log_save_failure(std::string_view text, const Status& saved) const {
    if (!saved) log_error_line(log(), fmt::format(fmt::runtime(text), saved.error().message));
  }

  std::optional<EngineEnd> pass() {
    if (auto end = archive_pause()) return end;
    if (auto round = transport_round(dispatcher(), run_.options.boxdir, *run_.intake, looks_);
        !round) {
      if (box_may_come_back(round.error())) return std::nullopt;
      log_error_line(
          log(), fmt::format("Необработанная ошибка рабочего цикла: {}", round.error().message));
      emergency_save(run_);
      return failure_with(2);
    }
    box_back();
    retry_update_markers(dispatcher());
    write_due_update_markers(dispatcher());
    if (accounts_save_due(dispatcher(), run_.shared->pending != 0)) {
      log_save_failure("Ошибка отложенной записи плана счетов: {}", save_accounts(dispatcher()));
    }
    if (dispatcher().marks.balances_stale == 1 && dispatcher().marks.recount_off == 0) {
      // A B leaves the balances stale, so the next pass rebuilds them again.
      if (RebuildFollowUp next = rebuild_and_follow_up(run_, RebuildPlace::kMainLoop); next.end) {
        return next.end;
      }
    }
    if (auto end = day_change_and_reload()) return end;
    if (dispatcher().marks.w_down_requested != 0) {
      log_line(log(), "W DOWN — сервер останавливается.");
      return shutdown_with(EndState::kDown);
    }
    if (idle_expired()) {
      log_line(log(), fmt::format("Ожидание старта: запросов нет {:.2f} мин — сервер переходит в "
                                  "режим ожидания (остановка до первого запроса; запуск — "
                                  "менеджером).",
                                  *run_.options.idle_exit_min));
      return shutdown_with(EndState::kStandby);
    }
    if (run_.mem_trim && platform::monotonic_ns() - run_.start_ns >= run_.mem_trim->count()) {
      trim_memory();
      run_.mem_trim.reset();
    }
    if (run_.options.once || run_.stop.is_set()) return shutdown_with(EndState::kDown);
    set_state(run_, "serving");
    heartbeat_publish(*run_.shared->heartbeat, dispatcher());
    run_.intake->wait(std::chrono::milliseconds(kPassSleepMs));
    return std::nullopt;
  }

  // A box that is not there (an operator removed it to make it anew) is looked for again at
  // every pass for kBoxComebackNs, told once; one still gone then ends the run as any failed pass
  // does. Only a real folder counts as back, never a link in its place.
  bool box_may_come_back(const Error& error) {
    auto info = platform::link_info(run_.options.boxdir);
    if (info && info->type == platform::EntryType::kDirectory) return false;
    const std::int64_t now = platform::monotonic_ns();
    if (!box_gone_since_) {
      box_gone_since_ = now;
      log_line(log(), fmt::format("Папка обмена {} недоступна: {} — сервер ждёт её до {} с",
                                  platform::path_text(run_.options.boxdir), error.message,
                                  kBoxComebackNs / 1'000'000'000));
    }
    if (now - *box_gone_since_ >= kBoxComebackNs) return false;
    platform::sleep_ms(kPassSleepMs);
    return true;
  }

  // The box back after it was gone: watched anew from the folder that is there now.
  void box_back() {
    if (!box_gone_since_) return;
    box_gone_since_.reset();
    run_.intake->watch(run_.options.boxdir);
    log_line(log(), fmt::format("Папка обмена {} снова доступна — запросы обслуживаются",
                                platform::path_text(run_.options.boxdir)));
  }

  PauseCheck check_pause() {
    ++run_.pass_counter;
    return check_pause_file(pause_path_, platform::utc_now());
  }

  // Requests wait while the manager's pause file holds; the base is saved once on entering.
  std::optional<EngineEnd> archive_pause() {
    bool in_pause = false;
    pause_notice_given_ = pause_expired_;
    for (;;) {
      const PauseCheck check = check_pause();
      if (check == PauseCheck::kNoFile) {
        pause_expired_ = false;
        break;
      }
      if (check == PauseCheck::kExpired) {
        pause_expired_ = true;
        if (!pause_notice_given_) {
          log_line(log(),
                   "Архивная пауза: истёк предельный срок, а менеджер её не снял — сервер "
                   "продолжает работу (файл паузы оставлен менеджеру).");
          pause_notice_given_ = true;
        }
        break;
      }
      // An unreadable file holds the pause too; an expiry seen later is reported again.
      if (check == PauseCheck::kUnreadable) {
        pause_notice_given_ = false;
      } else {
        pause_expired_ = false;
      }
      if (!in_pause) {
        if (dispatcher().marks.balances_stale == 1 && dispatcher().marks.recount_off == 0) {
          const RebuildFollowUp next = rebuild_and_follow_up(run_, RebuildPlace::kBeforePause);
          if (next.end) return next.end;
          if (next.again) continue;  // polled again, the pause not yet entered
        }
        log_save_failure("Ошибка записи плана счетов перед архивной паузой: {}",
                         save_accounts(dispatcher()));
        log_line(log(), "Архивная пауза: база сохранена, запросы ждут до снятия паузы.");
      }
      set_state(run_, "archive_pause");
      heartbeat_publish(*run_.shared->heartbeat, dispatcher());
      if (run_.stop.is_set()) return shutdown_with(EndState::kDown);
      in_pause = true;
      platform::sleep_ms(kPausePollMs);
    }
    if (in_pause) {
      run_.shared->last_activity_ns = platform::monotonic_ns();
      log_line(log(), "Архивная пауза снята — обработка запросов продолжается.");
    }
    return std::nullopt;
  }

  std::optional<EngineEnd> day_change_and_reload() {
    const YearMonthDay today = server_today(run_.options.clock).ymd();
    const bool w_off = dispatcher().marks.w_off_requested != 0;
    bool day_change = false;
    if (today != known_date_) {
      const auto& holder = dispatcher().monopoly_holder;
      if (dispatcher().marks.w_on != 0) {
        notice_deferral(today, "сервер в состоянии W ON");
      } else if (holder && !holder->client.empty()) {
        notice_deferral(today, "клиент держит монополию (M ON)");
      } else if (w_off) {
        // The reload below adopts the new date.
      } else if (retry_ns_ && platform::monotonic_ns() < *retry_ns_) {
        // A refused change is checked again only once a minute.
      } else {
        day_change = future_month_allows(today);
      }
    }
    if (!w_off && !day_change) return std::nullopt;
    return reload(w_off, today);
  }

  void notice_deferral(const YearMonthDay& today, std::string_view reason) {
    if (deferral_noticed_) return;
    log_line(log(), fmt::format("Смена суток ({} -> {}) отложена: {} — дата обновится сразу после "
                                "этого.",
                                day_text(known_date_), day_text(today), reason));
    deferral_noticed_ = true;
  }

  // A journal file of a month after the new working month would be hidden by the new date.
  bool future_month_allows(const YearMonthDay& today) {
    const YearMonthDay next = working_date(run_.options.datadir, ServerClock::fixed(today));
    const std::optional<std::string> file = find_future_month_file(next, run_.options.datadir);
    if (!file) return true;
    retry_ns_ = platform::monotonic_ns() + kFutureMonthRetryNs;
    if (!future_month_noticed_) {
      log_line(log(),
               fmt::format("Смена суток ({} -> {}) не выполнена: есть файл будущего месяца {}, а "
                           "с новой датой текущий месяц — {:02}.{} (уменьшен или удалён файл "
                           "M_PLUS?). Сервер продолжает работать с прежней датой {}. Верните "
                           "M_PLUS — смена выполнится в течение минуты; до этого сервер нельзя "
                           "перезапускать: он не запустится.",
                           day_text(known_date_), day_text(today), *file, next.month, next.year,
                           day_text(known_date_)));
      future_month_noticed_ = true;
    }
    return false;
  }

  std::optional<EngineEnd> reload(bool w_off, const YearMonthDay& today) {
    if (w_off) {
      log_line(log(), "W OFF — сервер перезагружает базу знаний.");
    } else {
      log_line(log(), fmt::format("Смена суток: {} -> {} — сервер обновляет дату и перезагружает "
                                  "базу знаний (как по W OFF).",
                                  day_text(known_date_), day_text(today)));
    }
    log_save_failure("Ошибка сохранения счетов перед перезагрузкой: {}",
                     save_accounts(dispatcher()));
    set_state(run_, "loading");
    const std::filesystem::path& datadir = run_.options.datadir;
    // The date decided on above, not the clock again: a date that moved meanwhile is the next
    // pass's change, checked like any other.
    const YearMonthDay date = working_date(datadir, ServerClock::fixed(today));
    auto knowledge = load_knowledge(datadir, date.month);
    Result<BasicDispatcher> built =
        knowledge ? build_basic_dispatcher(datadir, knowledge->users, knowledge->counts.accounts,
                                           knowledge->cas_tree, date)
                  : Result<BasicDispatcher>(fail(knowledge.error()));
    if (!built) {
      log_error_line(
          log(), fmt::format("Ошибка перезагрузки базы знаний (W OFF): {}", built.error().message));
      return failure_with(1);
    }
    run_.working_date = date;
    adopt_dispatcher(run_, std::move(*built), std::move(*knowledge));
    if (RebuildFollowUp next = rebuild_and_follow_up(run_, RebuildPlace::kAfterReload); next.end) {
      return next.end;
    }
    write_update_markers(dispatcher());
    set_state(run_, "serving");
    known_date_ = today;
    retry_ns_.reset();
    deferral_noticed_ = false;
    future_month_noticed_ = false;
    return std::nullopt;
  }

  bool idle_expired() const {
    if (!run_.options.idle_exit_min || run_.shared->pending != 0) return false;
    const std::chrono::nanoseconds idle = seconds_to_duration(*run_.options.idle_exit_min * 60.0);
    return platform::monotonic_ns() - run_.shared->last_activity_ns >= idle.count();
  }

  void trim_memory() {
    const auto mib = [] { return platform::resident_bytes().value_or(0) >> 20; };
    const std::uint64_t before_mib = mib();
    if (const Status trimmed = platform::trim_memory(); !trimmed) {
      log_error_line(log(), fmt::format("mem-trim: сбой ({})", trimmed.error().message));
      return;
    }
    log_line(log(), fmt::format("mem-trim: WorkingSet {} → {} МБ", before_mib, mib()));
  }

  EngineRun& run_;
  // What the transport's passes look at again, from pass to pass, beside the run's intake.
  PassLooks looks_;
  std::filesystem::path pause_path_;
  bool pause_expired_ = false;
  bool pause_notice_given_ = false;
  YearMonthDay known_date_;
  bool deferral_noticed_ = false;
  bool future_month_noticed_ = false;
  std::optional<std::int64_t> retry_ns_;
  // When the box was first found gone, while it is.
  std::optional<std::int64_t> box_gone_since_;
};

}  // namespace

int run_main_loop(EngineRun& run) { return MainLoop(run).run(); }

std::optional<std::string> month_file_present(YearMonthDay working,
                                              const std::filesystem::path& data_dir, int month) {
  std::string name = fmt::format("{:04}{:02}.F4Z", working.year, month);
  if (!platform::find_entry(data_dir, name)) return std::nullopt;
  return name;
}

std::optional<std::string> find_future_month_file(YearMonthDay working,
                                                  const std::filesystem::path& data_dir) {
  for (int month = working.month + 1; month <= 12; ++month) {
    if (auto name = month_file_present(working, data_dir, month)) return name;
  }
  return std::nullopt;
}

}  // namespace qor
