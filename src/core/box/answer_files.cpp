#include "core/box/answer_files.hpp"

#include <fmt/format.h>

#include "core/box/answer_spool.hpp"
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

Status place_answer_file(const BoxPath& request, AnswerSpool& answer) {
  if (!answer.on_disk()) return place_answer_file(request, answer.held());
  if (auto finished = answer.finish_file(false); !finished) return finished;
  const BoxPath ans = answer_sibling(request, "ANS");
  if (answer.file() != ans) {
    auto copied = copy_file_fresh(answer.file(), ans, false);
    if (!copied) return fail(copied.error());
    // The file lies in the box, where a client may have put another in its place: only the
    // bytes the spool wrote go out.
    if (copied->size != answer.size() || copied->hash != answer.digest()) {
      (void)platform::remove_file(ans);
      return fail(fmt::format("ответ в {} подменён", log_safe_path(answer.file())),
                  ErrorKind::kInvalidData);
    }
  }
  return platform::rename(ans, answer_sibling(request, "OUT"));
}

RequestJudge judge_by_stamp(const std::optional<platform::FileStamp>& read) {
  return [read](const BoxPath&, const platform::FileInfo& info) {
    if (!read) return Sameness::kSame;
    if (info.type != platform::EntryType::kFile || info.id != read->id) return Sameness::kOther;
    return info.stamp() == *read ? Sameness::kSame : Sameness::kChanged;
  };
}

namespace {

// Tries of a claim whose private name is taken: by a claim that could not be removed, or by a
// client's file (removed, since the name is the server's).
constexpr int kClaimTries = 3;

// Sets the claimed file aside as NAME.BAD (replacing an older one) with the notice `why`.
void set_claim_aside(const Reporter& notices, const BoxPath& request, const BoxPath& claim,
                     std::string_view why) {
  const BoxPath bad = answer_sibling(request, "BAD");
  if (auto moved = platform::rename(claim, bad); moved) {
    notify(notices, fmt::format("Транспорт: запрос {} {} — он перемещён в {}, разбор вручную",
                                log_safe_path(request), log_safe(why), log_safe_path(bad)));
  } else {
    notify(notices, fmt::format("Транспорт: запрос {} {}, а переместить его в {} не удалось: {} — "
                                "он оставлен как {}",
                                log_safe_path(request), log_safe(why), log_safe_path(bad),
                                log_safe(moved.error().message), log_safe_path(claim)));
  }
}

}  // namespace

Status remove_answered_request(const BoxPath& request, const RequestJudge& judge,
                               const Reporter& notices) {
  const BoxPath claim = answer_sibling(request, "CLM");
  for (int attempt = 1;; ++attempt) {
    auto claimed = platform::rename_if_free(request, claim);
    if (!claimed) {
      if (claimed.error().kind == ErrorKind::kNotFound) return {};  // taken back by its client
      return fail(claimed.error());
    }
    if (*claimed) break;
    if (attempt == kClaimTries) {
      return fail(fmt::format("не удалось переименовать файл {} в {}: имя занято",
                              platform::path_text(request), platform::path_text(claim)),
                  ErrorKind::kIo);
    }
    (void)platform::remove_file(claim);
  }
  auto info = platform::link_info(claim);
  if (!info) return {};  // a client removed it meanwhile: nothing is left to take away
  switch (judge(claim, *info)) {
    case Sameness::kSame:
      if (auto removed = platform::remove_file_if_same(claim, info->id); !removed) {
        notify(notices, fmt::format("Транспорт: отвеченный запрос {} не удалён: {} — он оставлен "
                                    "как {} до стартовой очистки",
                                    log_safe_path(request), log_safe(removed.error().message),
                                    log_safe_path(claim)));
      }
      return {};
    case Sameness::kChanged:
      set_claim_aside(notices, request, claim,
                      "изменён после чтения: ответ дан на прочитанное, запрос не исполняется "
                      "повторно");
      return {};
    case Sameness::kOther:
      break;
  }
  auto back = platform::rename_if_free(claim, request);
  if (!back) {
    set_claim_aside(
        notices, request, claim,
        fmt::format("новый — его не удалось вернуть под его имя: {}", back.error().message));
  } else if (!*back) {
    set_claim_aside(notices, request, claim, "новый — его имя уже занято следующим запросом");
  }
  return {};
}

Status write_answer_file(const BoxPath& request, BytesView answer,
                         const std::optional<platform::FileStamp>& read, const Reporter& notices) {
  if (auto placed = place_answer_file(request, answer); !placed) return placed;
  return remove_answered_request(request, judge_by_stamp(read), notices);
}

Status write_answer_file(const BoxPath& request, AnswerSpool& answer,
                         const std::optional<platform::FileStamp>& read, const Reporter& notices) {
  if (auto placed = place_answer_file(request, answer); !placed) return placed;
  return remove_answered_request(request, judge_by_stamp(read), notices);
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
