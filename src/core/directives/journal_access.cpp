/*
 * Decides which day and month of the journal a request may touch, and hands out the journal state
 * kept in the dispatcher. The item checks return an empty text for acceptance. The modifier and
 * the month file names both go through serving_index, which panics without an index, so
 * ensure_operation_index has to succeed with a working date set before either is asked for.
 */
#include "core/directives/journal_access.hpp"

#include <memory>

#include "core/dispatcher/batch_transaction.hpp"
#include "shared/text/month_names.hpp"

namespace qor {
namespace {

constexpr std::string_view kNoMonthRight = "E-03: нет пpава на вмешательство в ";
constexpr Byte kNoMonthsGiven = 2;

// The month's name in the prepositional case ("маpте"); empty outside 1..12.
std::string_view month_name_in(int month) {
  if (month < 1 || month > 12) return {};
  return kMonthNamesPrepositional[static_cast<std::size_t>(month - 1)];
}

}  // namespace

std::string_view month_item_refusal(std::int32_t month, const YearMonthDay& today, bool dc_given,
                                    int day) {
  if (month < 1 || month > 12) return "E-70: номеp месяца вне диапазона 1..12";
  if (month > today.month) return "E-70: нельзя вводить опеpации в будущий месяц";
  // The day can be checked against the month only once both are known, so whichever of the two
  // items comes second makes this check: DC=31 then MC=4 is refused here, MC=4 then DC=31 in
  // day_item_refusal.
  if (dc_given && day > month_length(month, today.year)) {
    return "E-70: номеp дня больше гpаницы месяца";
  }
  return {};
}

std::string_view day_item_refusal(std::int32_t day, const YearMonthDay& today, bool mc_given,
                                  int month) {
  if (day < 1) return "E-70: номеp дня меньше 1";
  if (mc_given && day > month_length(month, today.year)) {
    return "E-70: номеp дня больше гpаницы месяца";
  }
  if (!mc_given && day > 31) return "E-70: номеp дня больше 31";
  return {};
}

bool month_right_needed(std::int8_t day, int month, const YearMonthDay& working_date) {
  // Packs month and day into one number, so 5 March is 305 on both sides; the year takes no part.
  return day + 100 * month != 100 * working_date.month + working_date.day;
}

bool month_right_allows(const UserRights& rights, std::int8_t day, int month,
                        const YearMonthDay& working_date) {
  if (!month_right_needed(day, month, working_date)) return true;
  if (month >= 1 && month <= 12) {
    // The first element is both January's flag and the marker that denies all months. It must be
    // tested first, or the marker's nonzero value would grant January.
    if (rights.months[0] == kNoMonthsGiven) return false;
    return rights.months[static_cast<std::size_t>(month - 1)] != 0;
  }
  return month == 0 && rights.has_p != 0;
}

std::string month_right_refusal(int month) {
  return std::string(kNoMonthRight) + std::string(month_name_in(month));
}

const YearMonthDay& serving_date(const BasicDispatcher& dispatcher) {
  if (!dispatcher.settings.working_date) panic("рабочая дата не установлена");
  return *dispatcher.settings.working_date;
}

OperationIndex& serving_index(BasicDispatcher& dispatcher) {
  if (!dispatcher.knowledge.operation_index) panic("индекс операций не построен");
  return *dispatcher.knowledge.operation_index;
}

JournalModifier& ensure_journal_modifier(BasicDispatcher& dispatcher) {
  if (!dispatcher.services.journal_modifier) {
    // Made once and then reused, so state such as last_number carries over between calls.
    dispatcher.services.journal_modifier = std::make_shared<JournalModifier>(
        new_journal_modifier(serving_index(dispatcher), dispatcher.settings.clock));
  }
  return *dispatcher.services.journal_modifier;
}

std::filesystem::path month_file_relative(BasicDispatcher& dispatcher, int month) {
  return month_file_path(serving_index(dispatcher), month).filename();
}

JournalWriteHook journal_write_backup(BasicDispatcher& dispatcher) {
  // The hook holds the dispatcher by reference and must not outlive it.
  return [&dispatcher](const JournalWrite& write) -> Status {
    const std::filesystem::path file = month_file_relative(dispatcher, write.month);
    if (write.whole) return backup_in_batch(dispatcher, file);
    const auto first = static_cast<std::uint64_t>(write.first);
    // Both ends are included: records 4 to 6 give a count of 3, saved from byte 4 *
    // kJournalRecordSize.
    const auto count = static_cast<std::uint64_t>(write.last - write.first + 1);
    return backup_piece_in_batch(dispatcher, file, first * kJournalRecordSize,
                                 count * kJournalRecordSize);
  };
}

Status ensure_operation_index(BasicDispatcher& dispatcher) {
  // Success without a working date leaves the index unset, so callers check the date themselves.
  if (dispatcher.knowledge.operation_index || !dispatcher.settings.working_date) return {};
  auto built =
      build_operation_index(dispatcher.settings.data_dir, dispatcher.settings.working_date->year);
  if (!built) return fail(built.error());
  dispatcher.knowledge.operation_index = std::move(*built);
  return {};
}

}  // namespace qor
