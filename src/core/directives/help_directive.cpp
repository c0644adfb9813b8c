// Directive ?: the help text of a directive letter, or the general one, from HELP of the data
// directory. The file is read a piece at a time and its lines are answered up to the answer
// bound of a run (what a request's answer may hold in memory), so that a help file of any size
// costs no more memory or time than that; lines past the bound are not answered. Client
// programs may not touch the folder (kServerOwnNames), so what it holds is the administrator's:
// a help file there that is a link is read where the link leads (one help text kept for several
// bases), the one file of the data directory the server reads so.
#include <fmt/format.h>

#include <span>

#include "core/directives/directives.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/random_file.hpp"
#include "shared/base/file_names.hpp"
#include "shared/encoding.hpp"
#include "shared/text_util.hpp"

namespace qor {
namespace {

constexpr std::size_t kReadPiece = std::size_t{64} << 10;
constexpr Byte kEndOfText = 0x1A;

bool error_line(BytesView line) { return line.size() >= 2 && line[0] == 'E' && line[1] == '-'; }

// The lines of a help file into an answer, as the file gives them: encoded as the answer file
// takes them while none is an error line, else as texts (an error line stops the request, so the
// answer must hold it as a text, and the lines keep their order).
class HelpLines {
 public:
  HelpLines(DirectiveAnswer& answer, std::uint64_t bound) : answer_(answer), room_(bound) {}

  // False once the bound is reached: the line and every later one are left out.
  bool add(BytesView line) {
    if (line.size() > 0 && line.back() == '\r') line.remove_suffix(1);  // CR LF ends it as LF
    const bool as_text = texts_ || error_line(line);
    const std::uint64_t cost = line.size() + 2 + (as_text ? sizeof(std::string) : 0);
    if (cost > room_) return false;
    room_ -= cost;
    if (as_text && !texts_) {
      // The lines encoded so far go before it as texts.
      texts_ = true;
      append_crlf_lines(answer_.encoded, answer_.lines);
      answer_.encoded.clear();
    }
    if (texts_) {
      answer_add_line(answer_, cp866_to_string(line));
    } else {
      answer_.encoded.append(line);
      answer_.encoded.append(as_bytes("\r\n"));
    }
    return true;
  }

 private:
  DirectiveAnswer& answer_;
  std::uint64_t room_;
  bool texts_ = false;
};

// Cut at the first 0x1A, split at LF, a last empty piece dropped (read_text_file's lines).
Status answer_help_file(const std::filesystem::path& path, std::uint64_t bound,
                        DirectiveAnswer& answer) {
  auto file = platform::RandomAccessFile::open_read_following(path);
  if (!file) return fail(file.error());
  HelpLines lines(answer, bound);
  Bytes carry;                       // the unfinished line, at most the bound
  Bytes piece(kReadPiece, Byte{0});  // on the heap: the engine's thread may have a small stack
  for (std::uint64_t offset = 0;;) {
    auto got = file->read_at(offset, std::span<Byte>(piece.data(), piece.size()));
    if (!got) return fail(got.error());
    BytesView read(piece.data(), *got);
    offset += *got;
    const std::size_t end_mark = read.find(kEndOfText);
    const bool last = *got < piece.size() || end_mark != BytesView::npos;
    read = read.substr(0, end_mark);
    for (std::size_t lf; (lf = read.find(Byte{'\n'})) != BytesView::npos;) {
      carry.append(read.substr(0, lf));
      if (!lines.add(carry)) return {};
      carry.clear();
      read.remove_prefix(lf + 1);
    }
    carry.append(read);
    if (carry.size() > bound) return {};
    if (last) break;
  }
  if (!carry.empty()) lines.add(carry);
  return {};
}

}  // namespace

std::optional<std::string> help_file_name(char32_t topic) {
  if (topic == U'?') return fmt::format("{}.{}", kHelpDir, kHelpExtension);
  const DirectiveEntry* row = find_directive(directive_table(), topic);
  // A row's letter is ASCII: the name is that one character.
  if (row == nullptr || !row->has(kHasHelp)) return std::nullopt;
  return fmt::format("{}.{}", static_cast<char>(topic), kHelpExtension);
}

Status help_directive(DirectiveCall& call) {
  const BasicDispatcher& dispatcher = call.dispatcher;
  DirectiveAnswer& answer = call.answer;
  const std::string_view rest = trim_leading_blanks(call.args);
  char32_t topic = U'?';
  if (!rest.empty()) {
    std::size_t pos = 0;
    topic = utf8_next(rest, pos);
  }
  if (topic >= U'a' && topic <= U'z') topic = topic - U'a' + U'A';
  const std::optional<std::string> file_name = help_file_name(topic);
  if (!file_name) {
    std::string shown;
    utf8_append(topic, shown);
    answer_add_line(answer, fmt::format("E-04: нет диpективы {}", shown));
    return {};
  }
  const std::string name = fmt::format("{}\\{}", kHelpDir, *file_name);
  const std::filesystem::path path = platform::find_path(dispatcher.settings.data_dir, name);
  if (!platform::file_info(path)) {
    answer_add_line(answer, fmt::format("E-04: нет файла {}\\{}",
                                        platform::path_text(dispatcher.settings.data_dir), name));
    return {};
  }
  return answer_help_file(path, dispatcher.settings.program_limits.answer_bytes, answer);
}

}  // namespace qor
