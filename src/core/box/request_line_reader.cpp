#include "core/box/request_line_reader.hpp"

#include <algorithm>

namespace qor {
namespace {

constexpr Byte kCr = 0x0D;
constexpr Byte kLf = 0x0A;
constexpr Byte kLineEndMark = 0xFF;
constexpr std::size_t kEscapeLength = 7;

bool is_digit(Byte b) { return b >= '0' && b <= '9'; }

// The value of an escape starting at `at`, or -1.
int escape_value(const Bytes& line, std::size_t at) {
  const Byte* p = line.data() + at;
  if (p[0] != '/' || p[1] != '/' || p[5] != '/' || p[6] != '/') return -1;
  if (!is_digit(p[2]) || !is_digit(p[3]) || !is_digit(p[4])) return -1;
  const int value = (p[2] - '0') * 100 + (p[3] - '0') * 10 + (p[4] - '0');
  return value <= 255 ? value : -1;
}

}  // namespace

std::optional<Bytes> read_request_line(RequestReader& reader) {
  const BytesView content = reader.content;
  std::size_t pos = reader.pos;
  if (pos >= content.size()) return std::nullopt;
  Bytes line;
  // A line whose end comes before any CR (a careful client's CR LF ends it at the CR, which the
  // byte loop below takes) is taken whole, not a byte at a time.
  const auto end = std::find_if(content.begin() + static_cast<std::ptrdiff_t>(pos), content.end(),
                                [](Byte b) { return b == kCr || b == kLf || b == kLineEndMark; });
  if (end == content.end() || *end != kCr) {
    const auto length = static_cast<std::size_t>(end - content.begin()) - pos;
    line.assign(content.substr(pos, std::min(length, kMaxHeldLineBytes)));
    pos += length + (end == content.end() ? 0 : 1);
  } else {
    line.reserve(kMaxRequestLineBytes);
    std::size_t seen = 0;
    while (pos < content.size()) {
      Byte b = content[pos++];
      if (b == kCr) {
        while (pos < content.size() && content[pos] == kCr) ++pos;
        if (pos == content.size()) break;
        b = content[pos++];
      }
      if (b == kLf || b == kLineEndMark) break;
      if (seen < kMaxHeldLineBytes) line.push_back(b);
      ++seen;
    }
  }
  reader.pos = pos;
  unescape_request_line(line);
  if (line.size() > kMaxRequestLineBytes) line.resize(kMaxRequestLineBytes);
  const std::size_t kept = line.find_last_not_of(Byte{' '});
  line.resize(kept == Bytes::npos ? 0 : kept + 1);
  return line;
}

std::size_t unescape_request_line(Bytes& line) {
  // A replaced byte can only form a new escape with the six bytes before it, and no escape lay
  // left of it before, so the search resumes there instead of at the start: same result, linear.
  // Every escape begins with a slash: none lies left of the first one.
  std::size_t at = line.find(Byte{'/'});
  if (at == Bytes::npos) return line.size();
  while (at + kEscapeLength <= line.size()) {
    const int value = escape_value(line, at);
    if (value < 0) {
      ++at;
      continue;
    }
    line[at] = static_cast<Byte>(value);
    line.erase(at + 1, kEscapeLength - 1);
    at = at >= kEscapeLength - 1 ? at - (kEscapeLength - 1) : 0;
  }
  return line.size();
}

std::vector<Bytes> read_program_lines(RequestReader& reader) {
  std::vector<Bytes> lines;
  const BytesView content = reader.content;
  std::size_t pos = reader.pos;
  // A program may fill most of a request: its lines are made once, not moved as the list grows.
  lines.reserve(static_cast<std::size_t>(std::count(content.begin() + pos, content.end(), kLf)) +
                1);
  while (pos < content.size()) {
    Bytes line;
    while (pos < content.size()) {
      const Byte b = content[pos++];
      if (b == kLf) break;
      if (b == kCr) {
        if (pos == content.size()) break;
        if (content[pos] == kLf) {
          ++pos;
          break;
        }
        continue;  // a CR before any other byte is dropped
      }
      if (line.size() < kMaxRequestLineBytes) line.push_back(b);
    }
    lines.push_back(std::move(line));
  }
  reader.pos = pos;
  return lines;
}

}  // namespace qor
