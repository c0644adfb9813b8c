#include "core/box/box_scanner.hpp"

#include <fmt/format.h>

#include "core/box/answer_files.hpp"
#include "core/box/log_safe.hpp"
#include "core/box/request_header.hpp"
#include "core/box/request_intake.hpp"
#include "core/box/request_line_reader.hpp"
#include "core/messages.hpp"
#include "platform/fs.hpp"
#include "shared/encoding.hpp"

namespace qor {
namespace {

constexpr std::string_view kTooDeep = "слишком глубокая вложенность каталогов";

void report(const Reporter& reporter, const std::string& notice) {
  if (reporter) reporter(notice);
}

std::string skipped_folder_notice(const BoxPath& folder, std::string_view reason) {
  return fmt::format("Транспорт: обход box — подкаталог {} пропущен: {}", log_safe_path(folder),
                     log_safe(reason));
}

void clean_folder(const BoxPath& folder, int depth, const Reporter& reporter,
                  std::uint64_t& removed, const std::set<BoxPath>& keep) {
  auto entries = platform::list_directory(folder);
  if (!entries) {
    report(reporter, fmt::format("Транспорт: стартовая очистка box — ошибка обхода {}: {}",
                                 log_safe_path(folder), log_safe(entries.error().message)));
    return;
  }
  for (const platform::DirEntry& entry : *entries) {
    const BoxPath path = folder / entry.name;
    if (entry.type == platform::EntryType::kDirectory) {
      if (depth < kMaxBoxDepth) {
        clean_folder(path, depth + 1, reporter, removed, keep);
      } else {
        report(reporter, fmt::format("Транспорт: стартовая очистка box — ошибка обхода {}: {}",
                                     log_safe_path(path), kTooDeep));
      }
      continue;
    }
    if (keep.contains(path)) continue;
    if (auto gone = platform::remove_file(path); gone) {
      ++removed;
    } else {
      report(reporter, fmt::format("Транспорт: стартовая очистка box — не удалось удалить {}: {}",
                                   log_safe_path(path), log_safe(gone.error().message)));
    }
  }
}

// The lines of a request when all of them are B directives; none otherwise.
std::optional<std::vector<RequestHeader>> only_b_lines(BytesView content) {
  std::vector<RequestHeader> lines;
  RequestReader reader{content};
  while (auto line = read_request_line(reader)) {
    RequestHeader header = parse_request(*line);
    const char first = header.directive.empty() ? '\0' : header.directive[0];
    if (first != 'B' && first != 'b') return std::nullopt;
    lines.push_back(std::move(header));
  }
  if (lines.empty()) return std::nullopt;
  return lines;
}

}  // namespace

bool ends_with_ignoring_case(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - suffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(tail[i]) != lower(suffix[i])) return false;
  }
  return true;
}

Status walk_box(const BoxPath& folder, std::vector<BoxPath>& found, std::string_view suffix,
                std::size_t limit, const Reporter& reporter) {
  if (found.size() >= limit) return {};
  const auto visit = [&](const platform::WalkEntry& entry) {
    if (found.size() >= limit) return platform::WalkStep::kStop;
    switch (entry.type) {
      case platform::EntryType::kDirectory:
        if (entry.depth + 1 > kMaxBoxDepth) {
          report(reporter, skipped_folder_notice(entry.path, kTooDeep));
          return platform::WalkStep::kSkipChildren;
        }
        return platform::WalkStep::kContinue;
      case platform::EntryType::kFile:
        if (ends_with_ignoring_case(entry.name, suffix)) found.push_back(entry.path);
        return found.size() >= limit ? platform::WalkStep::kStop : platform::WalkStep::kContinue;
      default:  // links and special files are never requests
        return platform::WalkStep::kContinue;
    }
  };
  const auto on_error = [&](const platform::Path& path, const Error& error) {
    report(reporter, skipped_folder_notice(path, error.message));
  };
  return platform::walk_directory(folder, visit, on_error);
}

void clean_box(const BoxPath& folder, const Reporter& reporter, std::uint64_t& removed,
               const std::set<BoxPath>& keep) {
  clean_folder(folder, 0, reporter, removed, keep);
}

Status scan_box(const BoxPath& box, const RightsTable& users, bool& interrupt_flag,
                RequestIntake* intake, const Reporter& notices) {
  std::vector<BoxPath> requests;
  if (auto walked = walk_box(box, requests, kRequestSuffix, kRequestsPerPass); !walked) {
    return walked;
  }
  RequestIntake own;
  if (intake == nullptr) intake = &own;
  for (const BoxPath& request : requests) {
    auto read = intake->read(request);
    // A request too large or with a second name is the transport pass's to set aside.
    if (!read || read->intake != Intake::kTake || read->info.links > 1 ||
        !answer_names_fit(request)) {
      continue;
    }
    const auto lines = only_b_lines(read->content);
    if (!lines) continue;
    Bytes answer;
    for (const RequestHeader& line : *lines) {
      const std::size_t position = find_user_rights(users, line.user_name, line.user_key);
      if (position != 0 && users[position - 1].admin != 0) {
        interrupt_flag = true;
      } else {
        string_to_cp866(kAccessDenied, answer);
        answer += as_bytes("\r\n");
      }
    }
    // The answer takes its place before the request goes, so that a failure never leaves a
    // request answered but without its answer. A request its client took back meanwhile is no
    // failure.
    if (auto placed = write_answer_file(request, answer, read->info.stamp(), notices); !placed) {
      return placed;
    }
  }
  return {};
}

Status box_scanner_call(BoxScanner& scanner) {
  if (scanner.stop.is_set()) {
    *scanner.interrupt_flag = true;
    return {};
  }
  return scan_box(scanner.box, scanner.users, *scanner.interrupt_flag, scanner.intake.get(),
                  scanner.notices);
}

Status box_scanner_call_once(std::shared_ptr<BoxScanner>& slot) {
  if (!slot) return {};
  const std::shared_ptr<BoxScanner> scanner = std::move(slot);
  slot.reset();
  return box_scanner_call(*scanner);
}

}  // namespace qor
