// The files of one request in the box and the order in which they appear and go:
//
//   NAME.IN    (any letter case) the request, written by the client, removed last
//   NAME.ANS   the answer while it is written; also made empty by the transport's answer probe
//   NAME.OUT   the finished answer, read by the client
//   NAME.BAD   a request set aside for manual handling
//
// The server's extensions are written in capitals (a.in is answered in a.OUT). An answer is Cp866
// text, each line ended by CR LF except perhaps a last partial one; it may be empty.
//
// Nothing written here writes into what a client left under one of these names: a file is
// written under a fresh name and renamed over it, so a symbolic link or a second name of another
// file (a data file of the base) is replaced, never followed or overwritten. Failures are returned unchanged, except that
// quarantine_request never fails (its outcome goes to the notices).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/box/scanner.hpp"
#include "platform/fs.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"

namespace qor {

// The longest file name, in bytes, that the file systems of a box take.
inline constexpr std::size_t kMaxNameBytes = 255;

// The request's name with its last extension replaced by `extension` ("ANS", "OUT", "BAD").
BoxPath answer_sibling(const BoxPath& request, std::string_view extension);

// Whether NAME.ANS (and so NAME.OUT and NAME.BAD) can exist beside the request: a request name
// of 255 bytes ending in ".IN" has none.
bool answer_names_fit(const BoxPath& request);

// The answer probe: an empty NAME.ANS, made fresh and renamed into place.
Status probe_answer_file(const BoxPath& request);

// The answer through NAME.ANS, which then takes the place of NAME.OUT; the request stays.
Status place_answer_file(const BoxPath& request, BytesView answer);

// place_answer_file, then the request goes; a request already gone is no failure. `read` is the
// request file that was read: a new request its client put under the same name once it had the
// answer stays for the next pass.
Status write_answer_file(const BoxPath& request, BytesView answer,
                         const platform::FileId& read = {});

// Renames the request to NAME.BAD (an older one is removed first) after the use of `failed_path`
// failed with `error`; what happened goes to `notices`.
void quarantine_request(const Reporter& notices, const BoxPath& request, const BoxPath& failed_path,
                        const Error& error);
// The same for a request that is not run at all for `reason`.
void refuse_request(const Reporter& notices, const BoxPath& request, std::string_view reason);
// Removes a request whose answer names cannot exist (answer_names_fit false), with one notice.
void remove_unanswerable_request(const Reporter& notices, const BoxPath& request);

}  // namespace qor
