/*
 * Works out what the transport needs to know of a request before running it: its client, what its
 * lines ask for, and whether its file is worth reading past the first line. The needs are gathered
 * from a reader taken by value, so a caller that passes a copy keeps its own place.
 */
#include "core/transport/request_lines.hpp"

#include "platform/path_text.hpp"
#include "shared/encoding.hpp"

namespace qor {

std::string request_client(const std::filesystem::path& request) {
  std::string name = platform::path_text(request.filename());
  // Only the last extension goes: "a.b.txt" gives "a.b", and a name without a dot stays whole.
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  std::string text;
  text.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) utf8_append(utf8_next(name, pos), text);
  return text;
}

namespace {

// How many lines the needs of a request are read between two looks for a stop.
constexpr int kNeedsLookEvery = 1024;

}  // namespace

RequestNeeds request_needs(DirectiveTable directives, RequestLines lines,
                           const std::function<bool()>& stopping) {
  RequestNeeds needs;
  int read = 0;
  while (const std::optional<RequestLines::Look> look = lines.look()) {
    // Tested first, so an unknown user's line adds no need.
    if (!look->known) break;
    if (directive_has(directives, look->letter, kChangesAccounts)) needs.changes_accounts = true;
    if (directive_has(directives, look->letter, kOpensTxn)) needs.opens_txn = true;
    if (needs.changes_accounts && needs.opens_txn) break;
    // The first look comes after 1024 lines; an empty `stopping` is never called.
    if (++read % kNeedsLookEvery == 0 && stopping && stopping()) {
      needs.stopped = true;
      break;
    }
  }
  return needs;
}

platform::ReadPieces first_line_first(const RightsTable& users) {
  return {kFirstLinePieceBytes, [&users](BytesView piece) {
            const std::optional<Bytes> line = first_request_line(piece);
            // Without a first line in the piece there is no user to judge, so reading goes on.
            if (!line) return true;
            const RequestLineHead head = request_line_head(*line);
            return find_user_rights(users, head.user_name, head.user_key) != 0;
          }};
}

}  // namespace qor
