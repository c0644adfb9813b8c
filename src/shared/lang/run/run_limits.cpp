#include "shared/lang/run/run_limits.hpp"

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <string_view>

#include "platform/disk_space.hpp"
#include "platform/fs.hpp"
#include "platform/time.hpp"
#include "shared/base/file_names.hpp"
#include "shared/lang/run/run_context.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/stores/extra_store.hpp"
#include "shared/stores/extrd_runtime.hpp"
#include "shared/stores/facts_store.hpp"

namespace qor {
namespace {

constexpr std::string_view kTooLong = " Пpогpамма пpевысила вpемя исполнения ({} с)";
constexpr std::string_view kAnswerTooLarge = " Пpогpамма пpевысила pазмеp ответа ({} Кбайт)";
constexpr std::string_view kFilesTooLarge = " Пpогpамма пpевысила объем записи в файлы ({} Кбайт)";
constexpr std::string_view kTooManyFacts = " Пpогpамма добавила слишком много фактов (больше {})";
constexpr std::string_view kTooManyExtras =
    " Пpогpамма добавила слишком много экстpапаpаметpов (больше {})";
constexpr std::string_view kTooManyExtrd =
    " Пpогpамма добавила слишком много записей в EXTRD.DAT (больше {})";
constexpr std::string_view kTooMuchHeld =
    " Пpогpамма заняла слишком много памяти (больше {} значений)";
constexpr std::string_view kDiskReserve =
    " Пpогpамма заняла бы запас свободного места на диске ({} Мбайт)";
constexpr std::string_view kStoresMemory =
    " Пpогpамма заняла бы пpедел памяти фактов и экстpапаpаметpов ({} Мбайт)";
constexpr std::string_view kFileGrows = " Пpогpамма увеличила бы файл {} свеpх {} Мбайт";
constexpr std::string_view kFileRead = " Пpогpамма загpузила бы файл {} свеpх {} Мбайт";

constexpr std::uint64_t kMegabyte = 1 << 20;
// A record of EXTRD.DAT, and the page snapshot of the record it may change in the box.
constexpr std::uint64_t kExtrdWriteBytes = kExtrdRecordBytes + kExtrdPageEntryBytes;

// A pool's texts, each kLongTextBytes of their bytes one more, as a long text the run makes.
std::uint64_t pool_items(const StringInterner& pool) {
  return pool.size() + pool.bytes() / kLongTextBytes;
}

std::uint64_t facts_items(const FactsStore& facts) {
  return facts.headers.size() + facts.values.size() + pool_items(facts.pool);
}

std::uint64_t extra_items(const ExtraStore& extra) {
  return extra.entries.size() + pool_items(extra.pool);
}

// What the base image will take for the facts and the extra parameters the run's stores hold.
std::uint64_t kept_bytes(const RunStores& stores) {
  std::uint64_t bytes = 0;
  if (stores.facts != nullptr) bytes += facts_image_bytes(*stores.facts);
  if (stores.extra_store != nullptr) bytes += extra_image_bytes(*stores.extra_store);
  return bytes;
}

std::uint64_t memory_bytes(const RunStores& stores) {
  return stores_memory_bytes(stores.facts, stores.extra_store, stores.extrd);
}

// The size of the base image in place, as it takes its disk; 0 when there is none.
std::uint64_t image_in_place(const std::filesystem::path& data_dir) {
  const Result<platform::FileInfo> info =
      platform::link_info(data_dir / std::string(kBaseImageFileName));
  return info && info->type == platform::EntryType::kFile ? info->size : 0;
}

// What the run itself holds beside its fixed cells: array elements, the variables saved by
// LOCAL and CALL (a LOCAL in a loop saves one more every pass), run table records, account loops,
// and the long texts it has made.
std::uint64_t held_items(const CoefficientHost& host) {
  std::uint64_t n = host.account_loops.size() + host.long_text_bytes / kLongTextBytes;
  for (const auto& [letter, array] : host.letter_arrays) n += array.size();
  for (const auto& frame : host.call_frames) n += frame.size();
  for (const auto& [name, records] : host.run_tables) n += records.size();
  return n;
}

bool grew_past(std::uint64_t now, std::uint64_t mark, std::uint64_t bound) {
  return now > mark && now - mark > bound;
}

double kilobytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1024; }

// The text of the reserve that `more` bytes written to the disk of `folder` would take, or none.
// `read`, given, is told the disk as it was read.
std::optional<std::string> reserve_taken(
    const CoefficientHost& host, const std::filesystem::path& folder, std::uint64_t more,
    const std::function<void(const std::optional<platform::DiskSpace>&)>* read = nullptr) {
  const DiskSpaceQuery& query = host.environment.hooks.disk_space;
  const Result<platform::DiskSpace> space = query ? query(folder) : platform::disk_space(folder);
  if (!space) return std::nullopt;
  if (read != nullptr && *read) (*read)(*space);
  const std::optional<std::uint64_t> reserve = reserve_taken_by(*host.bounds.limits, *space, more);
  if (!reserve) return std::nullopt;
  return fmt::format(fmt::runtime(kDiskReserve), static_cast<double>(*reserve) / kMegabyte);
}

// Asks the disks whether the run leaves them their reserve; a disk it takes nothing of is not
// asked, since the run is not what fills it. The bytes written since the last ask are charged
// again (some may not have gone out yet, the redirected line still held among them), which is a
// bit too much at most; so is the whole image of the stores, which a run that writes to the data
// directory's disk or makes the image larger leaves room for (the image is written beside the old
// one, which it replaces only once it is whole). The box's disk takes the whole answer, and those
// bytes as well, since the two folders may lie on one disk. The last look, `at_end` of the run,
// hands its reading of the box's disk on (RunHooks::box_space_seen).
std::optional<std::string> passed_reserve(CoefficientHost& host, bool at_end = false) {
  RunBounds& bounds = host.bounds;
  const RunEnvironment& env = host.environment;
  std::uint64_t unwritten = bounds.unasked_written;
  if (host.redirect_file) unwritten += host.redirect_file->bytes.size();
  const std::uint64_t kept = kept_bytes(env.stores);
  if (unwritten > 0 || kept > bounds.marks.kept) {
    unwritten +=
        env.policy.base_dir ? image_room(kept, image_in_place(*env.policy.base_dir)) : kept;
  }
  bounds.unasked_written = 0;
  bounds.unasked_printed = 0;
  bounds.asked_kept = kept;
  if (env.policy.base_dir && unwritten > 0) {
    if (std::optional<std::string> taken = reserve_taken(host, *env.policy.base_dir, unwritten)) {
      return taken;
    }
  }
  const std::uint64_t answer = bounds.limits->answer_bytes - bounds.answer_room;
  if (!env.policy.box_dir || answer + unwritten == 0) return std::nullopt;
  return reserve_taken(host, *env.policy.box_dir, answer + unwritten,
                       at_end ? &env.hooks.box_space_seen : nullptr);
}

bool disks_due(const CoefficientHost& host) {
  const RunBounds& bounds = host.bounds;
  const std::uint64_t kept = kept_bytes(host.environment.stores);
  const std::uint64_t more_kept = kept > bounds.asked_kept ? kept - bounds.asked_kept : 0;
  return bounds.unasked_written + bounds.unasked_printed + more_kept >= kDiskAskEvery;
}

// Counts bytes on their way to a disk; the write that gathers kDiskAskEvery of them since the
// last ask looks up at once, before they go out. False when the run has to end with a bound.
bool count_for_disk(CoefficientHost& host, std::uint64_t& unasked, std::uint64_t bytes) {
  unasked += bytes;
  if (disks_due(host)) (void)host.meter.look_up_now();
  return !host.bound_error;
}

// Ends the run at the bound: what it printed is dropped, so the client gets the error alone. A
// step charging its work gives up at its next charge.
void trip(CoefficientHost& host, std::string message) {
  host.bound_error = positioned_error(host, message);
  host.stopped = true;
  host.meter.end();
  clear_output(host);
  host.carried_text.clear();
  if (host.redirect_file) host.redirect_file->bytes.clear();
}

// The text of the additions bound the stores or the run itself have passed, or none.
std::optional<std::string> passed_addition(const CoefficientHost& host) {
  const RunLimits& limits = *host.bounds.limits;
  const RunMarks& marks = host.bounds.marks;
  const RunEnvironment& env = host.environment;
  if (env.stores.facts != nullptr &&
      grew_past(facts_items(*env.stores.facts), marks.facts, limits.additions)) {
    return fmt::format(fmt::runtime(kTooManyFacts), limits.additions);
  }
  if (env.stores.extra_store != nullptr &&
      grew_past(extra_items(*env.stores.extra_store), marks.extra, limits.additions)) {
    return fmt::format(fmt::runtime(kTooManyExtras), limits.additions);
  }
  if (env.stores.extrd != nullptr && marks.extrd &&
      grew_past(env.stores.extrd->record_count, *marks.extrd, limits.additions)) {
    return fmt::format(fmt::runtime(kTooManyExtrd), limits.additions);
  }
  if (held_items(host) > limits.additions) {
    return fmt::format(fmt::runtime(kTooMuchHeld), limits.additions);
  }
  const std::uint64_t memory = memory_bytes(env.stores);
  if (memory > marks.memory && memory > limits.store_bytes) {
    return fmt::format(fmt::runtime(kStoresMemory),
                       static_cast<double>(limits.store_bytes) / kMegabyte);
  }
  return std::nullopt;
}

// The text of the bound the run has passed at `now`, the clock first, or none.
std::optional<std::string> passed_bound(const CoefficientHost& host, std::int64_t now) {
  if (now > host.bounds.deadline_ns) return time_bound_text(host.bounds.limits->seconds);
  return passed_addition(host);
}

bool take_room(CoefficientHost& host, std::uint64_t& room, std::size_t bytes,
               std::string_view message, std::uint64_t bound) {
  if (host.bound_error) return false;
  if (bytes <= room) {
    room -= bytes;
    return true;
  }
  trip(host, fmt::format(fmt::runtime(message), kilobytes(bound)));
  return false;
}

}  // namespace

std::string time_bound_text(double seconds) { return fmt::format(fmt::runtime(kTooLong), seconds); }

std::optional<std::uint64_t> reserve_taken_by(const RunLimits& limits,
                                              const platform::DiskSpace& space,
                                              std::uint64_t more) {
  const std::uint64_t reserve =
      limits.disk_reserve != 0
          ? limits.disk_reserve
          : std::min(space.total_bytes / 20 / kMegabyte * kMegabyte, kDefaultReserveMost);
  if (space.free_bytes >= reserve && space.free_bytes - reserve >= more) return std::nullopt;
  return reserve;
}

void start_run_bounds(CoefficientHost& host) {
  host.last_cancel_ns = platform::monotonic_ns();
  if (host.environment.hooks.box_space_seen) host.environment.hooks.box_space_seen(std::nullopt);
  RunBounds& bounds = host.bounds;
  bounds.limits = host.environment.policy.limits;
  if (!bounds.limits) {
    bounds.deadline_ns = host.environment.policy.ends_by_ns;
    return;
  }
  const RunLimits& limits = *bounds.limits;
  const double ns = std::min(limits.seconds * 1e9, 9e18);
  bounds.deadline_ns = host.last_cancel_ns + static_cast<std::int64_t>(ns);
  if (limits.ends_by_ns != 0) bounds.deadline_ns = std::min(bounds.deadline_ns, limits.ends_by_ns);
  bounds.answer_room = limits.answer_bytes;
  bounds.file_room = limits.file_bytes;
  if (const FactsStore* facts = host.environment.stores.facts)
    bounds.marks.facts = facts_items(*facts);
  if (const ExtraStore* extra = host.environment.stores.extra_store) {
    bounds.marks.extra = extra_items(*extra);
  }
  if (const ExtrdRuntime* extrd = host.environment.stores.extrd)
    bounds.marks.extrd = extrd->record_count;
  bounds.marks.kept = bounds.asked_kept = kept_bytes(host.environment.stores);
  bounds.marks.memory = memory_bytes(host.environment.stores);
}

void mark_opened_extrd(CoefficientHost& host, const ExtrdRuntime& extrd) {
  if (host.bounds.limits && !host.bounds.marks.extrd) host.bounds.marks.extrd = extrd.record_count;
}

bool meter_look_up(void* host) { return run_look_up(*static_cast<CoefficientHost*>(host), false); }

bool run_look_up(CoefficientHost& host, bool cancel_round) {
  if (host.stopped) return false;
  const std::int64_t now = platform::monotonic_ns();
  if (host.bounds.limits) {
    std::optional<std::string> passed = passed_bound(host, now);
    if (!passed && disks_due(host)) passed = passed_reserve(host);
    if (passed) {
      trip(host, std::move(*passed));
      return false;
    }
  } else if (host.bounds.deadline_ns != 0 && now > host.bounds.deadline_ns) {
    trip(host, time_bound_text(host.environment.policy.ends_by_seconds));
    return false;
  }
  const CancelCheck& cancel = host.environment.hooks.cancel_check;
  if (cancel && (cancel_round || now - host.last_cancel_ns >= kCancelIntervalNs)) {
    const std::int64_t asked = platform::monotonic_ns();
    const bool stop = cancel();
    // The check answers other clients' B requests: its time is theirs, so the run's clock
    // stands meanwhile, and the interval counts from its end.
    host.last_cancel_ns = platform::monotonic_ns();
    if (host.bounds.deadline_ns != 0) host.bounds.deadline_ns += host.last_cancel_ns - asked;
    if (stop) {
      host.stopped = true;
      return false;
    }
  }
  return true;
}

std::optional<RunError> check_run_bounds(CoefficientHost& host) {
  if (host.bound_error) return host.bound_error;
  if (!host.bounds.limits) return std::nullopt;
  std::optional<std::string> passed = passed_bound(host, platform::monotonic_ns());
  // What the run wrote last, and the answer about to be written.
  if (!passed) passed = passed_reserve(host, true);
  if (!passed) return std::nullopt;
  trip(host, std::move(*passed));
  return host.bound_error;
}

bool additions_passed(CoefficientHost& host) {
  if (host.bound_error) return true;
  if (!host.bounds.limits) return false;
  std::optional<std::string> passed = passed_addition(host);
  if (!passed) return false;
  trip(host, std::move(*passed));
  return true;
}

bool may_hold(CoefficientHost& host, std::uint64_t more) {
  if (host.bound_error) return false;
  if (!host.bounds.limits) return true;
  const std::uint64_t bound = host.bounds.limits->additions;
  const std::uint64_t held = held_items(host);
  if (held <= bound && more <= bound - held) return true;
  trip(host, fmt::format(fmt::runtime(kTooMuchHeld), bound));
  return false;
}

void charge_long_text(void* run, std::size_t bytes) {
  CoefficientHost& host = *static_cast<CoefficientHost*>(run);
  if (!host.meter.charge(bytes / kTextBytesPerUnit) || !host.bounds.limits) return;
  host.long_text_bytes += bytes;
  (void)may_hold(host, 0);
}

bool take_answer_room(CoefficientHost& host, std::size_t bytes) {
  RunBounds& bounds = host.bounds;
  if (!bounds.limits) return true;
  return take_room(host, bounds.answer_room, bytes, kAnswerTooLarge, bounds.limits->answer_bytes) &&
         count_for_disk(host, bounds.unasked_printed, bytes);
}

bool answer_has_room(CoefficientHost& host, std::size_t bytes) {
  RunBounds& bounds = host.bounds;
  if (!bounds.limits) return true;
  if (host.bound_error) return false;
  if (bytes <= bounds.answer_room) return true;
  trip(host, fmt::format(fmt::runtime(kAnswerTooLarge), kilobytes(bounds.limits->answer_bytes)));
  return false;
}

bool take_file_room(CoefficientHost& host, std::size_t bytes) {
  RunBounds& bounds = host.bounds;
  if (!bounds.limits) return true;
  return take_room(host, bounds.file_room, bytes, kFilesTooLarge, bounds.limits->file_bytes) &&
         count_for_disk(host, bounds.unasked_written, bytes);
}

bool file_size_allowed(CoefficientHost& host, std::string_view name, std::uint64_t size,
                       bool growing) {
  if (host.bound_error) return false;
  if (!host.bounds.limits || size <= host.bounds.limits->file_size) return true;
  trip(host, fmt::format(fmt::runtime(growing ? kFileGrows : kFileRead), name,
                         static_cast<double>(host.bounds.limits->file_size) / kMegabyte));
  return false;
}

std::uint64_t image_room(std::uint64_t kept, std::uint64_t old_image) {
  // This stop writes `kept` beside the old image; the next one writes as much beside it, where
  // the old image's bytes will be free again.
  return kept > old_image ? 2 * kept - old_image : kept;
}

bool take_extrd_room(CoefficientHost& host) {
  if (!host.bounds.limits) return true;
  return !host.bound_error && count_for_disk(host, host.bounds.unasked_written, kExtrdWriteBytes);
}

}  // namespace qor
