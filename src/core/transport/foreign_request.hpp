// What the log says of a request line that names no known user because it was not written as a
// request is: in Cp866, its fields parted by the byte 0xFA. Its answer stays that of an unknown
// user ("E-03: доступ запpещен", as for a wrong key), and its own line in the request log is
// unchanged; one notice says what the server found instead, so that the author of a client that
// writes UTF-8, or blanks for the separators, learns why no key works.
#pragma once

#include <optional>
#include <string_view>

#include "core/box/request_header.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "shared/bytes.hpp"

namespace qor {

// "байты UTF-8" for a line whose bytes, its 0xFA bytes aside, are UTF-8 text with a character
// beyond ASCII (the "·" of UTF-8 is the two bytes C2 B7); "нет разделителей" for another line
// without a byte 0xFA; none for an empty line and for one with separators (a wrong name or key
// is nothing to tell).
std::optional<std::string_view> foreign_request_finding(BytesView line);

// The notice of a request whose line found no user, when foreign_request_finding finds something
// in it; limited as the notices about a request are, per client and finding (log_request_notice),
// and held back by the log's bound as they are.
void note_foreign_request(BasicDispatcher& dispatcher, const DirectiveRequest& request);

}  // namespace qor
