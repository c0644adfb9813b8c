#include "core/box/answer_files.hpp"

#include <fmt/format.h>

#include "core/box/log_safe.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"

namespace qor {
namespace {

void notify(const Reporter& notices, const std::string& notice) {
  if (notices) notices(notice);
}

}  // namespace

BoxPath answer_sibling(const BoxPath& request, std::string_view extension) {
  std::string name = platform::path_text(request.filename());
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  name += '.';
  name += extension;
  return request.parent_path() / name;
}

bool answer_names_fit(const BoxPath& request) {
  return platform::path_text(answer_sibling(request, "ANS").filename()).size() <= kMaxNameBytes;
}

Status probe_answer_file(const BoxPath& request) {
  return platform::write_file_fresh(answer_sibling(request, "ANS"), {});
}

Status place_answer_file(const BoxPath& request, BytesView answer) {
  const BoxPath ans = answer_sibling(request, "ANS");
  // A fresh file renamed over NAME.ANS: a second name of a data file that a client left there
  // loses its name, never its content.
  if (auto written = platform::write_file_fresh(ans, answer); !written) return written;
  // The rename replaces an older answer in one step, so a client never finds NAME.OUT missing
  // or half written; a folder in its place makes the rename fail.
  return platform::rename(ans, answer_sibling(request, "OUT"));
}

Status write_answer_file(const BoxPath& request, BytesView answer, const platform::FileId& read) {
  if (auto placed = place_answer_file(request, answer); !placed) return placed;
  if (auto removed = platform::remove_file_if_same(request, read);
      !removed && removed.error().kind != ErrorKind::kNotFound) {
    return removed;
  }
  return {};
}

namespace {

void move_to_bad(const Reporter& notices, const BoxPath& request) {
  const BoxPath bad = answer_sibling(request, "BAD");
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

}  // namespace

void quarantine_request(const Reporter& notices, const BoxPath& request, const BoxPath& failed_path,
                        const Error& error) {
  notify(notices,
         fmt::format("Транспорт: не удалось создать {}: {} — запрос {} уходит в карантин",
                     log_safe_path(failed_path), log_safe(error.message), log_safe_path(request)));
  move_to_bad(notices, request);
}

void refuse_request(const Reporter& notices, const BoxPath& request, std::string_view reason) {
  notify(notices, fmt::format("Транспорт: запрос {} не исполняется: {} — запрос уходит в карантин",
                              log_safe_path(request), log_safe(reason)));
  move_to_bad(notices, request);
}

void remove_unanswerable_request(const Reporter& notices, const BoxPath& request) {
  auto removed = platform::remove_file(request);
  notify(notices,
         removed ? fmt::format("Транспорт: запрос {} удалён без ответа: имя его ответа длиннее {} "
                               "байт",
                               log_safe_path(request), kMaxNameBytes)
                 : fmt::format("Транспорт: имя ответа на запрос {} длиннее {} байт, а удалить "
                               "запрос не удалось: {}",
                               log_safe_path(request), kMaxNameBytes,
                               log_safe(removed.error().message)));
}

}  // namespace qor
