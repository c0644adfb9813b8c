#include "core/box/answer_files.hpp"

#include <fmt/format.h>

#include "core/box/log_safe.hpp"
#include "platform/fs.hpp"

namespace qor {
namespace {

void notify(const Reporter& notices, const std::string& notice) {
  if (notices) notices(notice);
}

}  // namespace

BoxPath answer_sibling(const BoxPath& request, std::string_view extension) {
  std::string name = request.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  name += '.';
  name += extension;
  return request.parent_path() / name;
}

Status place_answer_file(const BoxPath& request, BytesView answer) {
  const BoxPath ans = answer_sibling(request, "ANS");
  if (auto written = platform::write_file_no_follow(ans, answer); !written) return written;
  // The rename replaces an older answer in one step, so a client never finds NAME.OUT missing
  // or half written; a folder in its place makes the rename fail.
  return platform::rename(ans, answer_sibling(request, "OUT"));
}

Status write_answer_file(const BoxPath& request, BytesView answer) {
  if (auto placed = place_answer_file(request, answer); !placed) return placed;
  if (auto removed = platform::remove_file(request);
      !removed && removed.error().kind != ErrorKind::kNotFound) {
    return removed;
  }
  return {};
}

void quarantine_request(const Reporter& notices, const BoxPath& request, const BoxPath& failed_path,
                        const Error& error) {
  const BoxPath bad = answer_sibling(request, "BAD");
  notify(notices,
         fmt::format("Транспорт: не удалось создать {}: {} — запрос {} уходит в карантин",
                     log_safe_path(failed_path), log_safe(error.message), log_safe_path(request)));
  if (platform::entry_exists(bad)) (void)platform::remove_file(bad);
  if (auto moved = platform::rename(request, bad); moved) {
    notify(notices, fmt::format("Транспорт: запрос {} перемещён в {} — разбор вручную",
                                log_safe_path(request), log_safe_path(bad)));
  } else {
    notify(notices, fmt::format("Транспорт: не удалось переместить {} в карантин ({}): {} — запрос "
                                "останется и будет обработан повторно",
                                log_safe_path(request), log_safe_path(bad),
                                log_safe(moved.error().message)));
  }
}

}  // namespace qor
