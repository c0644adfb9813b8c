// Start-up and shut-down of the engine run. A start-up step runs only when every earlier one
// succeeded; a failure ends the run with its code after the state "down" was published. The lock
// file is held from the start to the very end; the dispatcher is released before the heartbeat
// is stopped so that the last status write follows the end state.
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <system_error>

#include "core/box/box_scan.hpp"
#include "core/box/box_walk.hpp"
#include "core/box/request_intake.hpp"
#include "core/dispatcher/change_duties.hpp"
#include "core/dispatcher/save_accounts.hpp"
#include "core/dispatcher/update_markers.hpp"
#include "core/transport/transport.hpp"
#include "core/txn/txn_recovery.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "server/engine_run.hpp"
#include "server/image_handover.hpp"
#include "server/rebuild_driver.hpp"
#include "shared/banner.hpp"
#include "shared/forms/form_runner.hpp"
#include "shared/image/base_image.hpp"

namespace qor {
namespace {

constexpr std::string_view kPlatformText = "Windows 8.1,10,11,Server 2012+";

std::chrono::nanoseconds uptime_of(const EngineRun& run) {
  const std::int64_t ns = platform::monotonic_ns() - run.start_ns;
  return std::chrono::nanoseconds(ns > 0 ? ns : 0);
}

// The lock file opened without truncating, claimed, emptied and given the process id. A base
// held by another server gives the message of that case; any other failure names its cause,
// since "served by another server" would send the operator looking for a process that is not
// there.
bool take_lock(EngineRun& run) {
  const std::filesystem::path path = run.options.datadir / std::string(kLockFileName);
  auto lock = platform::LockedFile::acquire(path);
  if (!lock) {
    if (platform::LockedFile::held_elsewhere(lock.error())) {
      platform::write_stderr(
          fmt::format("База {} уже обслуживается другим экземпляром сервера ({}).\n",
                      platform::path_text(run.options.datadir), kLockFileName));
    } else {
      platform::write_stderr(fmt::format("Не удалось занять файл блокировки базы {}: {}\n",
                                         platform::path_text(run.options.datadir),
                                         lock.error().message));
    }
    return false;
  }
  if (auto written = lock->replace_content(fmt::format("{}", platform::current_process_id()));
      !written) {
    lock->close();
    platform::write_stderr(fmt::format("Не удалось записать файл блокировки базы {}: {}\n",
                                       platform::path_text(run.options.datadir),
                                       written.error().message));
    return false;
  }
  run.lock = std::move(*lock);
  return true;
}

// The two paths as the file system resolves them, for comparing; the box need not exist yet.
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path result = std::filesystem::weakly_canonical(path, ec);
  if (ec) result = std::filesystem::absolute(path, ec).lexically_normal();
  return result;
}

// True when `inner` is `outer` or lies below it.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The start-up empties the box of every file, so a box that holds the base would destroy it.
bool box_holds_base(const EngineRun& run) {
  return is_within(resolved(run.options.datadir), resolved(run.options.boxdir));
}

// The start-up's try of the base image; true when it was loaded, so that no rebuild is needed.
// A damaged image is removed, so that the next start does not meet it again.
bool restored_from_image(EngineRun& run) {
  if (run.options.no_base_image) return false;
  const ServerLog& log = run.log();
  const std::int64_t started = platform::monotonic_ns();
  const ImageRestore image = restore_base_image(*run.dispatcher);
  switch (image.outcome) {
    case ImageRestore::kLoaded:
      log_line(log, fmt::format("База восстановлена из образа ({}) — за {} мс вместо холодного "
                                "старта.",
                                image.text, (platform::monotonic_ns() - started) / 1'000'000));
      return true;
    case ImageRestore::kSkipped:
      if (!image.text.empty()) {
        log_line(log, fmt::format("Образ базы пропущен ({}) — холодный старт.", image.text));
      }
      return false;
    case ImageRestore::kError: {
      const std::string note = delete_base_image(run.options.datadir);
      log_error_line(log, fmt::format("Образ базы отклонён ({}){} — холодный старт.",
                                      image.error.message, note));
      return false;
    }
  }
  return false;
}

}  // namespace

std::chrono::nanoseconds seconds_to_duration(double seconds) {
  const double ns = seconds * 1e9;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // A value past the range can only mean "never" for these options.
  if (!(ns < static_cast<double>(kMax))) return std::chrono::nanoseconds(kMax);
  if (ns <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(ns)));
}

void set_state(EngineRun& run, std::string_view state) {
  const RebuildPhase empty;
  const RebuildPhase& rebuild = run.dispatcher ? run.dispatcher->marks.rebuild_phase : empty;
  heartbeat_set_state(*run.shared->heartbeat, run.options, run.start_time, uptime_of(run), state,
                      run.pass_counter, run.shared->pending, run.counts, rebuild);
}

void adopt_dispatcher(EngineRun& run, BasicDispatcher dispatcher, LoadedKnowledge knowledge) {
  set_working_date(dispatcher, run.options.clock);
  set_box_dir(dispatcher.settings, run.options.boxdir);
  set_engine_text(dispatcher, run.options.servername);
  if (run.options.factmonths) dispatcher.settings.factmonths = run.options.factmonths;
  dispatcher.settings.program_limits = run.options.program_limits;
  dispatcher.settings.bound_forms = run.options.bound_forms;
  if (run.options.request_seconds)
    dispatcher.settings.request_seconds = *run.options.request_seconds;
  if (run.options.bound_forms && dispatcher.services.form_runner) {
    dispatcher.services.form_runner->stored_forms.max_elements =
        run.options.program_limits.additions;
  }
  dispatcher.settings.cache_bounds = run.options.cache_bounds;
  if (run.options.marker_folders) dispatcher.settings.marker_folders = *run.options.marker_folders;
  install_engine_callbacks(dispatcher, run.shared);
  tell_carried_variables(dispatcher);
  const Notices notices = dispatcher.services.notice_sink;
  auto scanner = std::make_shared<BoxScanner>(BoxScanner{run.options.boxdir,
                                                         knowledge.users,
                                                         run.stop,
                                                         dispatcher.services.interrupt,
                                                         run.intake,
                                                         notices,
                                                         {},
                                                         std::nullopt});
  // The box is the same after a reload: the new scan goes on from what the old one learnt, as
  // the intake's cursor of the watch goes on.
  if (run.dispatcher && run.dispatcher->services.box_scanner) {
    scanner->memory = std::move(run.dispatcher->services.box_scanner->memory);
  }
  install_box_scanner(dispatcher, std::move(scanner));
  run.users = std::move(knowledge.users);
  run.counts = knowledge.counts;
  run.dispatcher = std::move(dispatcher);
}

int end_after_failure(EngineRun& run, int code) {
  set_state(run, "down");
  run.dispatcher.reset();
  run.shared->heartbeat->stop();
  run.lock.reset();
  return code;
}

int end_run(EngineRun& run, const EngineEnd& end) {
  if (end.shutdown) return shut_down(run, *end.shutdown);
  return end_after_failure(run, end.failure_code);
}

int shut_down(EngineRun& run, EndState end) {
  // A change's markers that still wait for their pace are the last pass's to write.
  write_waiting_update_markers(*run.dispatcher);
  const Status saved = save_accounts(*run.dispatcher);
  if (!saved) {
    log_error_line(run.shared->log, fmt::format("Ошибка записи плана счетов при завершении: {}",
                                                saved.error().message));
  }
  if (saved && !run.options.no_base_image) {
    const ImageSave image = save_base_image(*run.dispatcher);
    if (image.outcome == ImageSave::kError) {
      log_error_line(run.shared->log,
                     fmt::format("Запись образа базы не удалась: {}", image.error.message));
    } else if (image.outcome == ImageSave::kWritten) {
      log_line(run.shared->log,
               fmt::format("Образ базы записан ({}): следующий запуск — восстановление из образа.",
                           image.summary));
    }
  }
  heartbeat_publish(*run.shared->heartbeat, *run.dispatcher);
  set_state(run, "stopping");
  set_state(run, end == EndState::kStandby ? "standby" : "down");
  run.dispatcher.reset();
  run.shared->heartbeat->stop();
  run.lock.reset();
  return 0;
}

int engine_main(ServerOptions options, StopFlag stop) {
  EngineRun run;
  run.start_time = local_now();
  run.start_ns = platform::monotonic_ns();
  run.options = std::move(options);
  run.stop = std::move(stop);
  const std::filesystem::path& datadir = run.options.datadir;
  const std::filesystem::path& boxdir = run.options.boxdir;

  if (!platform::is_directory(datadir)) {
    platform::write_stderr(
        fmt::format("Каталог базы не найден: {}\n", platform::path_text(datadir)));
    return 1;
  }
  if (!take_lock(run)) return 3;

  run.shared = std::make_shared<EngineCallbackState>();
  run.shared->log =
      make_server_log(run.options.log, datadir,
                      {run.options.log_day_bytes, run.options.program_limits.disk_reserve});
  const ServerLog& log = run.shared->log;
  log_line(log, fmt::format("=== {} — сеанс сервера ===", format_date_time(run.start_time)));

  if (box_holds_base(run)) {
    log_error_line(log, fmt::format("Каталог обмена {} совпадает с каталогом базы {} или "
                                    "содержит его: стартовая очистка удалила бы файлы базы.",
                                    platform::path_text(boxdir), platform::path_text(datadir)));
    return 1;
  }
  if (auto made = platform::create_directories(boxdir); !made) {
    log_error_line(log, fmt::format("Не удалось создать каталог обмена: {} ({})",
                                    platform::path_text(boxdir), made.error().message));
    return 1;
  }

  run.shared->heartbeat = std::make_shared<Heartbeat>(run.options, run.start_time, uptime_of(run));
  set_state(run, "loading");
  // The clock's date the base is loaded for: a date seen later than it is a day change, however
  // soon after "serving" it comes.
  run.clock_date = server_today(run.options.clock).ymd();
  run.working_date = working_date(datadir, run.options.clock);

  // The answers that the recovery delivers must outlive the clean-up that follows it, and so
  // must answers delivered before the stop that no client has taken yet: the changes they report
  // are in the base, and a client that never saw its answer would send the request again. Each
  // is one copy: recovery never writes again an answer that was out.
  std::set<BoxPath> delivered = committed_answer_paths(boxdir, datadir);
  {
    // An answer set aside beside its request (NAME.BAD.ANS) reports changes in the base too.
    for (const char* suffix : {".OUT", ".BAD.ANS"}) {
      std::vector<BoxPath> answers;
      (void)walk_box(boxdir, answers, suffix, std::numeric_limits<std::size_t>::max());
      delivered.insert(answers.begin(), answers.end());
    }
  }
  const auto notice = [&log](const std::string& text) { log_line(log, text); };
  if (auto recovered = recover_all_txns(boxdir, datadir, notice); !recovered) {
    log_error_line(
        log, fmt::format("Ошибка восстановления пачки запросов: {}", recovered.error().message));
    return end_after_failure(run, 2);
  }
  std::uint64_t removed = 0;
  // What stays would be in the box at every start: the operator hears of it.
  clean_box(boxdir, notice, removed, delivered);
  if (removed > 0) log_line(log, fmt::format("Стартовая очистка box: удалено файлов {}", removed));
  // Watched from here on, so that a request written while the base loads is known whole.
  run.intake = std::make_shared<RequestIntake>();
  run.intake->watch(boxdir);

  auto knowledge = load_knowledge(datadir, run.working_date.month);
  if (!knowledge) {
    log_error_line(log, fmt::format("Ошибка загрузки базы знаний: {}", knowledge.error().message));
    return end_after_failure(run, 1);
  }
  create_document_dirs(datadir, log);
  run.counts = knowledge->counts;

  // The operation index is built on a thread of its own while the balances are posted from the
  // blocks it has read; its failure ends the start the way a failed build of the dispatcher does.
  auto dispatcher =
      build_basic_dispatcher(datadir, knowledge->users, knowledge->counts.accounts,
                             knowledge->cas_tree, run.working_date, IndexBuild::kFeeder);
  const auto dispatcher_failed = [&](const Error& error) {
    log_error_line(log, fmt::format("Ошибка построения списка форм: {}", error.message));
    return end_after_failure(run, 1);
  };
  if (!dispatcher) return dispatcher_failed(dispatcher.error());
  run.shared->last_activity_ns = platform::monotonic_ns();
  if (run.options.loop_freeze) {
    run.shared->loop_freeze = seconds_to_duration(*run.options.loop_freeze);
  }
  if (run.options.mem_trim) run.mem_trim = seconds_to_duration(*run.options.mem_trim);
  adopt_dispatcher(run, std::move(*dispatcher), std::move(*knowledge));

  if (!restored_from_image(run)) {
    const RebuildFollowUp next = rebuild_and_follow_up(run, RebuildPlace::kStartUp);
    if (Status indexed = install_fed_index(*run.dispatcher); !indexed) {
      return dispatcher_failed(indexed.error());
    }
    if (next.end) return end_run(run, *next.end);
  } else if (Status indexed = install_fed_index(*run.dispatcher); !indexed) {
    return dispatcher_failed(indexed.error());
  }
  write_update_markers(*run.dispatcher);
  // The snapshot first: the heartbeat writes a new state at once, and a file that says
  // "serving" must carry the dispatcher's keys too.
  heartbeat_publish(*run.shared->heartbeat, *run.dispatcher);
  set_state(run, "serving");
  log_line(log, fmt::format("{} — {}: данные {}, обмен {}, пользователей {}, счетов {}, видов "
                            "операций {}. Ctrl+C — выход.",
                            kServerBanner, kPlatformText, platform::path_text(datadir),
                            platform::path_text(boxdir), run.counts->users, run.counts->accounts,
                            run.counts->cas_records));
  return run_main_loop(run);
}

}  // namespace qor
