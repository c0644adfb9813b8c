/*
 * Supplies a seeded run with its hostile input and with the readings that judge the outcome. The
 * names come from the caller's generator, and each draw moves it on, so an added or reordered draw
 * changes the names that follow under the same seed. A snapshot by read_entries before the run and
 * another after it go to entry_difference, which returns " (none)" when they agree. The texts made
 * for messages pass file names through shown_name, which keeps their control bytes out of the test
 * output. Operations and notices are read back from the data directory itself, not from the
 * server's answers.
 */
#include "support/hostile_names.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "platform/fs.hpp"
#include "shared/base/records/journal_record.hpp"
#include "support/file_text.hpp"
#include "support/server_process.hpp"

namespace qor::testing {

namespace fs = std::filesystem;

std::string_view name_kind_text(NameKind kind) {
  switch (kind) {
    case NameKind::kPlain: return "plain";
    case NameKind::kLineFeed: return "line feed";
    case NameKind::kCarriage: return "carriage return";
    case NameKind::kControl: return "control bytes";
    case NameKind::kNotUtf8: return "not UTF-8";
    case NameKind::kBackslash: return "backslashes";
    case NameKind::kLong: return "long";
    case NameKind::kRecordLines: return "registry lines";
  }
  // Reached only by a value outside the enumerators; there is no default case, so a compiler can
  // warn when a new kind is left out of the switch.
  return "?";
}

namespace {

// A number from 0 to n - 1 at the cost of one draw; n must not be 0. The plain remainder gives the
// same result with every standard library, which std::uniform_int_distribution does not promise.
std::size_t below(std::mt19937_64& random, std::size_t n) {
  return static_cast<std::size_t>(random() % n);
}

template <std::size_t N>
std::string_view pick(std::mt19937_64& random, const std::string_view (&choices)[N]) {
  return choices[below(random, N)];
}

}  // namespace

std::string hostile_name(std::mt19937_64& random, NameKind kind, std::string_view tag,
                         const fs::path& target) {
  const std::string t(tag);
  switch (kind) {
    case NameKind::kPlain:
      return t;
    case NameKind::kLineFeed: {
      static constexpr std::string_view kForms[] = {"\n", "a\nb", "\n\n", "x\n"};
      // The tag "t7" with the form "a\nb" becomes "a\nbt7\n": the name ends in a line feed
      // whichever form is drawn.
      return std::string(pick(random, kForms)) + t + "\n";
    }
    case NameKind::kCarriage: {
      static constexpr std::string_view kForms[] = {"\r", "\r\n", "a\rb"};
      // The closing "z" keeps the carriage return off the end of the name, as in "t7\r\nz".
      return t + std::string(pick(random, kForms)) + "z";
    }
    case NameKind::kControl: {
      std::string name = t;
      // The count n is drawn once, before the loop, and gives one to four inserted bytes.
      for (std::size_t i = 0, n = 1 + below(random, 4); i < n; ++i) {
        // One draw in five gives DEL, the others a byte from 1 to 31, so NUL cannot occur. LF and
        // CR turn into ESC on insertion, since they have kinds of their own.
        const char c = below(random, 5) == 0 ? '\x7f' : static_cast<char>(1 + below(random, 31));
        name.insert(below(random, name.size() + 1), 1, c == '\n' || c == '\r' ? '\x1b' : c);
      }
      return name;
    }
    case NameKind::kNotUtf8: {
      // "Прих" in Cp866, a lone continuation byte, a cut two-byte start, 0xFF and 0xFE.
      static constexpr std::string_view kForms[] = {"\x8f\xe0\xa8\xe5", "\x80", "\xc3", "\xff\xfe",
                                                    "\xed\xa0\x80"};
      return std::string(pick(random, kForms)) + t + std::string(pick(random, kForms));
    }
    case NameKind::kBackslash: {
      static constexpr std::string_view kForms[] = {"\\", "IV02\\", "..\\..\\", "C:\\x\\"};
      // A backslash is an ordinary byte in a POSIX name, so "..\\..\\" stays part of one entry and
      // climbs nowhere unless a reader turns it into slashes.
      return std::string(pick(random, kForms)) + t + "\\X";
    }
    case NameKind::kLong: {
      // Between 232 and 247 bytes: kLongestStem is 247 and the draw takes off 0 to 15, so the
      // lengths gather just below the limit.
      const std::size_t length = kLongestStem - below(random, 16);
      std::string name = t + "-";
      while (name.size() < length) name += static_cast<char>('a' + below(random, 26));
      return name;
    }
    case NameKind::kRecordLines:
      // Each line a record as the registry of transaction folders writes them: a folder "a"
      // whose page snapshot would be rolled back into `target`.
      // No name holds a slash: the path is written with backslashes, which the registry read
      // as slashes.
      {
        std::string path = target.generic_string();
        std::replace(path.begin(), path.end(), '/', '\\');
        // The tag's line comes first and the forged "T" and "B" records follow on lines of their
        // own. The last line feed and "Q" end the path, so that text written after the name cannot
        // join it.
        return "Z" + t + "\nT a x\nB a 0 P 0 0000000000000000 " + path +
               "\nQ";
      }
  }
  return t;
}

std::string shown_name(std::string_view name) {
  std::string shown;
  for (const char c : name) {
    // Plain char may be signed; without the cast a byte such as 0xFF would be negative and would
    // not print as two hex digits.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\\') {
      // Doubled, so that a backslash followed by "n" in a name is not mistaken for a line feed.
      shown += "\\\\";
    } else if (byte < 0x20 || byte >= 0x7f) {
      shown += fmt::format("\\x{:02x}", byte);
    } else {
      shown += c;
    }
  }
  return shown;
}

// A folder that cannot be opened gives an empty tree, and an error while stepping ends the walk
// with the entries found so far. The iterator does not descend into linked folders by default.
EntryTree read_entries(const fs::path& dir) {
  EntryTree tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Worked out from the path text alone; a relative path that consulted the file system could
    // resolve links and lose the entry's own name.
    const std::string name = it->path().lexically_relative(dir).string();
    // Asks about the entry itself; status() would describe a link's target instead. An error left
    // in ec here does not end the loop, as increment sets ec anew.
    const fs::file_status status = it->symlink_status(ec);
    if (fs::is_symlink(status)) {
      tree[name] = "l " + fs::read_symlink(it->path(), ec).string();
    } else if (fs::is_directory(status)) {
      tree[name] = "d";
    } else if (fs::is_regular_file(status)) {
      // Only regular files are opened: reading a named pipe would wait for a writer. A file that
      // cannot be read is recorded like an empty one, as "f ".
      tree[name] = "f " + read_text(it->path());
    } else if (fs::is_fifo(status)) {
      tree[name] = "p";
    } else {
      tree[name] = "?";
    }
  }
  return tree;
}

std::string entry_difference(const EntryTree& before, const EntryTree& after) {
  // The union of both sides, sorted, so that each name is reported once and in a steady order.
  std::set<std::string> names;
  for (const auto& [name, what] : before) names.insert(name);
  for (const auto& [name, what] : after) names.insert(name);
  std::string text;
  for (const std::string& name : names) {
    const auto was = before.find(name);
    const auto is = after.find(name);
    if (is == after.end()) {
      text += " -" + shown_name(name);
    } else if (was == before.end()) {
      text += " +" + shown_name(name);
    } else if (was->second != is->second) {
      text += " ~" + shown_name(name);
      if (was->second.starts_with("f ") && is->second.starts_with("f ")) {
        // Both sizes leave out the two bytes of the "f " mark. Content "12" grown to "123" in file
        // a gives " ~a (2 -> 3 bytes, now "123")", with at most 24 bytes of the new content shown.
        text += fmt::format(" ({} -> {} bytes, now \"{}\")", was->second.size() - 2,
                            is->second.size() - 2, shown_name(is->second.substr(2, 24)));
      }
    }
  }
  return text.empty() ? " (none)" : text;
}

void forge_txn_folder(const fs::path& folder, std::string_view request, bool committed,
                      const std::vector<fs::path>& targets) {
  std::error_code ignored;
  // Made anew: a second name of another file left inside is no target of these writes.
  fs::remove_all(folder, ignored);
  fs::create_directories(folder / "BACKUP", ignored);
  (void)platform::write_file(folder / "REQUEST", request);
  (void)platform::write_file(folder / "STATE",
                             std::string_view(committed ? "committed" : "pending"));
  (void)platform::write_file(folder / "RESPONSE.ANS", std::string_view("FORGED ANSWER\r\n"));
  // At least two targets are needed: at() throws std::out_of_range for a shorter list, by which
  // time part of the folder is already written.
  const std::string first = targets.at(0).generic_string();
  const std::string files = "1 " + first + "\n0 " + targets.at(1).generic_string() +
                            "\n1 _RIGHTS_.QOR\nP " + first + "\nP EXTRD.DAT\n";
  (void)platform::write_file(folder / "FILES", files);
  const std::string page = std::string(16, '\0') + std::string(256, 'X');
  for (const char* copy : {"00000000", "00000002", "00000003", "00000004"}) {
    (void)platform::write_file(folder / "BACKUP" / copy, page);
  }
}

// lstat looks at a link itself, not at its target. A path that cannot be examined, such as a
// missing one, counts as no single file.
bool is_single_file(const fs::path& path) {
  struct ::stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
}

std::string entries_beside(const fs::path& folder, std::string_view stem) {
  std::string text;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(stem)) continue;
    const fs::file_status status = entry.symlink_status(ignored);
    // The link count is tested last because is_single_file also refuses folders, links and pipes,
    // which would all be called second names if it came first.
    const char* what = fs::is_directory(status) ? " folder"
                       : fs::is_symlink(status) ? " link"
                       : fs::is_fifo(status)    ? " pipe"
                       : !is_single_file(entry.path()) ? " second name"
                                                       : "";
    text += fmt::format(" [{}{}]", shown_name(name.substr(stem.size())), what);
  }
  return text.empty() ? " [nothing in the box]" : text;
}

std::vector<std::string> notices_naming(const fs::path& data_dir, std::string_view text) {
  std::vector<std::string> found;
  std::istringstream log(read_logs(data_dir));
  // getline splits at line feeds, so a searched text that holds one never matches; search for a
  // part such as the tag. The scan stops after four finds.
  for (std::string line; std::getline(log, line) && found.size() < 4;) {
    if (line.find(text) != std::string::npos && line.find(" | ") == std::string::npos) {
      found.push_back(line.substr(0, 400));
    }
  }
  return found;
}

std::vector<LiveOperation> live_operations(const fs::path& month_file) {
  std::vector<LiveOperation> live;
  const std::string bytes = read_text(month_file);
  // Only whole records are read; a shorter tail at the end of the file is left out.
  for (std::size_t at = 0; at + kJournalRecordSize <= bytes.size(); at += kJournalRecordSize) {
    const std::string_view raw = std::string_view(bytes).substr(at, kJournalRecordSize);
    const JournalRecord record = JournalRecord::from_bytes(as_bytes(raw));
    if (record.is_blank()) continue;
    LiveOperation op;
    // Counted by position in the file, blanks included: a live record after one blank has number
    // 1, although it is the first in the result.
    op.record = at / kJournalRecordSize;
    const std::string text(as_chars(record.text_bytes()));
    // The tag ends at the first blank or 0xFA byte; with neither, the whole text is the tag.
    op.tag = text.substr(0, text.find_first_of(" \xfa"));
    op.key = std::string(as_chars(record.key_bytes()));
    op.amount = record.amount();
    for (int level = 1; level <= kJournalCasLevels; ++level) {
      const std::string text = record.cas_level(level);
      // The first empty level ends the kind: "Sales", "Cash" and an empty third level give
      // "Sales/Cash".
      if (text.empty()) break;
      op.kind += (level > 1 ? "/" : "") + text;
    }
    op.bytes = std::string(raw);
    live.push_back(std::move(op));
  }
  return live;
}

}  // namespace qor::testing
