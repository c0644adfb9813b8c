// The lines of a request as the transport pass reads them: one at a time, each with its
// requester, and what they ask for before any of them runs; and the rule that reads no more of a
// request file than its first line when that line names no known user.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/box/request_header.hpp"
#include "core/box/request_line_reader.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "platform/box_folder.hpp"
#include "shared/base/rights.hpp"
#include "shared/bytes.hpp"

namespace qor {

// The client a request's lines run for: the request file's name without its extension, as text
// (bytes that do not form UTF-8 become U+FFFD).
std::string request_client(const std::filesystem::path& request);

// The lines of a request read exactly as they will be run, each with its requester, one at a
// time, so that a request of many lines never holds more than the line it runs: reading stops
// after a line of a user the rights table does not know (run_lines refuses it and runs nothing
// after it, so a request of unknown users never makes anything in the box or the base), and after
// the line of a directive that takes the rest of the content as its program. The needs of a
// request are read by the same reader before any line runs, from each line's letter and user
// alone (look), so that a line's request is made once, when it runs.
class RequestLines {
 public:
  RequestLines(DirectiveTable directives, BytesView content, const RightsTable& users,
               std::string client)
      : directives_(directives), reader_{content}, users_(users), client_(std::move(client)) {}

  // The next line's request; none once reading has stopped.
  std::optional<DirectiveRequest> next() {
    if (done_) return std::nullopt;
    std::optional<Bytes> line = read_request_line(reader_);
    if (!line) return std::nullopt;
    DirectiveRequest request = directive_request(users_, parse_request(*line), client_);
    stop_after(request.requester != nullptr, request.header.directive);
    if (done_ && request.requester != nullptr) {
      request.header.program_lines = read_program_lines(reader_);
    }
    return request;
  }

  // What a request's needs are read from: the next line's letter and whether its user is known,
  // read and stopped at as next() reads them, but without making the line's request (its header,
  // its texts) or reading a program; none once reading has stopped.
  struct Look {
    std::string letter;
    bool known = false;
  };
  std::optional<Look> look() {
    if (done_) return std::nullopt;
    const std::optional<Bytes> line = read_request_line(reader_);
    if (!line) return std::nullopt;
    RequestLineHead head = request_line_head(*line);
    Look look{std::move(head.letter), find_user_rights(users_, head.user_name, head.user_key) != 0};
    stop_after(look.known, look.letter);
    return look;
  }

 private:
  // Reading stops after a line of an unknown user, and after one whose directive takes the rest
  // of the content as its program.
  void stop_after(bool known, std::string_view directive) {
    done_ = !known || directive_has(directives_, directive, kTakesProgram);
  }

  DirectiveTable directives_;
  RequestReader reader_;
  const RightsTable& users_;
  std::string client_;
  bool done_ = false;
};

// What the lines of a request ask for.
struct RequestNeeds {
  bool opens_txn = false;
  bool changes_accounts = false;
  // The server began to stop while they were read (which takes seconds for a request of many
  // lines): none of them may run, and the request is answered as interrupted, nothing of it done.
  bool stopped = false;
};

// Read whole whatever B says meanwhile, so that every line the request runs has what it needs
// (B ends such a request between its lines, or never); `stopping` is looked at as they are read.
RequestNeeds request_needs(DirectiveTable directives, RequestLines lines,
                           const std::function<bool()>& stopping);

// Reads past the first line (kFirstLinePieceBytes) only for a request whose first line names a
// known user: one of no known user is answered by that line alone whatever the rest holds, so it
// costs one line, not its size in reading and hashing.
platform::ReadPieces first_line_first(const RightsTable& users);

}  // namespace qor
