/*
 * Sorts a request line that found no user by its raw bytes and logs what is odd about it. The
 * notice function turns the decoded line back into bytes, has them judged, and logs only when
 * there is a finding.
 */
#include "core/transport/foreign_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/box/log_safe.hpp"
#include "shared/encoding.hpp"
#include "shared/text_util.hpp"

namespace qor {

namespace {

constexpr Byte kSeparator = 0xFA;

}  // namespace

std::optional<std::string_view> foreign_request_finding(BytesView line) {
  if (line.empty()) return std::nullopt;
  std::string rest;
  rest.reserve(line.size());
  bool beyond_ascii = false;
  for (const Byte byte : line) {
    // 0xFA never occurs in valid UTF-8, so a separator left in would fail the check below.
    if (byte == kSeparator) continue;
    beyond_ascii = beyond_ascii || byte >= 0x80;
    rest.push_back(static_cast<char>(byte));
  }
  // Plain ASCII is valid UTF-8 too, hence the demand for a higher byte.
  if (beyond_ascii && is_valid_utf8(rest)) return "байты UTF-8";
  // Equal sizes mean that no byte was skipped, so the line has no separator.
  if (rest.size() == line.size()) return "нет разделителей";
  return std::nullopt;
}

void note_foreign_request(BasicDispatcher& dispatcher, const DirectiveRequest& request) {
  // The line's text is its Cp866 bytes decoded one to one, so encoding it gives them back.
  const Bytes line = to_cp866_bytes(request.header.line_text);
  const std::optional<std::string_view> finding = foreign_request_finding(line);
  if (!finding) return;
  log_request_notice(dispatcher, std::filesystem::path(request.client), std::nullopt,
                     fmt::format("Транспорт: запрос {} не в Cp866 с разделителями 0xFA ({}) — "
                                 "пользователь не найден, ответ E-03",
                                 log_safe(request.client), *finding));
}

}  // namespace qor
