// The reader of a description: its lines and sections, the rights and the files (the two trees
// are description_trees.cpp's), and every check a description can be refused for without the
// base as a whole. The first mistake ends the read.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "base_description/description.hpp"
#include "base_description/description_reading.hpp"
#include "base_description/description_text.hpp"
#include "core/directives/directives.hpp"
#include "shared/base/file_names.hpp"
#include "shared/base/records/acnt_rest_record.hpp"
#include "shared/encoding.hpp"
#include "shared/text_util.hpp"

namespace qor {
namespace {

namespace text = description_text;
using description_reading::at_line;
using description_reading::Indented;
using description_reading::mistake;
using text::ascii_upper;

// Owns no text: the view is good only while the characters it was cut from live.
struct SourceLine {
  std::size_t number = 0;
  std::string_view text;  // without its line end
};

// The number is taken before the line is pushed, so the first line gets 1. Comments and blank
// lines are numbered too, which keeps the numbers in messages equal to those an editor shows.
std::vector<SourceLine> split_lines(std::string_view text) {
  std::vector<SourceLine> lines;
  for (std::string_view line : text::text_lines(text)) lines.push_back({lines.size() + 1, line});
  return lines;
}

// Blanks are trimmed first, so an indented "#" is a comment as well. The [rights] section does not
// use this rule; read_rights has its own.
bool is_comment_or_blank(std::string_view line) {
  const std::string_view content = trim_blanks(line);
  return content.empty() || content.starts_with('#');
}

// Files.

bool is_device_stem(std::string_view upper_stem) {
  // The stem has to arrive in upper case, as the comparison is exact.
  static constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(std::begin(kDevices), std::end(kDevices), upper_stem) != std::end(kDevices)) {
    return true;
  }
  // Matches COM1 to COM9 and LPT1 to LPT9; COM0 and COM10 pass. The length is tested first, so
  // that index 3 exists when it is read.
  return upper_stem.size() == 4 &&
         (upper_stem.starts_with("COM") || upper_stem.starts_with("LPT")) && upper_stem[3] >= '1' &&
         upper_stem[3] <= '9';
}

// A plain name of the data directory: ASCII letters, digits and a few signs, one dot before the
// extension, no name Windows opens as a device.
DescriptionResult<std::string> read_file_name(std::size_t line, std::string_view name) {
  static constexpr std::string_view kSigns = "_-$~!#%&@^()";
  const std::size_t dot = name.find('.');
  // Exactly one dot, neither first nor last: "A.RPT" has its dot at 1 and 2 < 5 holds, while "A."
  // fails on 2 < 2. npos is ruled out before dot + 1 is used, because npos + 1 wraps to 0. Slash,
  // backslash and colon are outside the allowed set, so a name cannot point into another folder.
  const bool plain = !name.empty() && dot != 0 && dot != std::string_view::npos &&
                     dot + 1 < name.size() && name.find('.', dot + 1) == std::string_view::npos &&
                     name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
                       return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '.' ||
                              kSigns.find(c) != std::string_view::npos;
                     });
  if (!plain) {
    return mistake(line, fmt::format("«{}» не имя файла базы (латинские буквы, цифры, знаки {} и "
                                     "одна точка перед расширением)",
                                     name, kSigns));
  }
  // Only the part before the dot is tested, since Windows takes a device name with an extension
  // for the device too: "con.rpt" gives CON and is refused.
  if (is_device_stem(ascii_upper(name.substr(0, dot)))) {
    return mistake(line, fmt::format("{}: так Windows называет устройство", name));
  }
  return std::string(name);
}

// Checks that the keyword fits the name, ignoring case. It expects a name that read_file_name has
// already accepted.
DescriptionResult<void> check_file_kind(std::size_t line, BaseFileKind kind,
                                        std::string_view name) {
  const std::string upper = ascii_upper(name);
  const bool library =
      upper == kLibraryRptFile || upper.ends_with(fmt::format(".{}", kLibraryExtension));
  switch (kind) {
    case BaseFileKind::kForm:
      if (upper == kTempRptName) return mistake(line, fmt::format("{} — файл сервера", name));
      // Tested before the .RPT ending, so that a library written under "form" gets a message
      // naming the right keyword instead of one about the extension.
      if (library) return mistake(line, fmt::format("{} — библиотека: library {}", name, name));
      if (!upper.ends_with(".RPT")) return mistake(line, "имя формы кончается на .RPT");
      return {};
    case BaseFileKind::kLibrary:
      if (!library) {
        return mistake(line, fmt::format("библиотека — это {} или файл *.{}", kLibraryRptFile,
                                         kLibraryExtension));
      }
      return {};
    case BaseFileKind::kHelp: {
      const std::vector<std::string> names = help_file_names();
      if (std::find(names.begin(), names.end(), upper) == names.end()) {
        return mistake(line, fmt::format("? читает {}.{} и файлы букв директив (A.{} ...), а не {}",
                                         kHelpDir, kHelpExtension, kHelpExtension, name));
      }
      return {};
    }
  }
  return {};
}

// Reads each line as a keyword, a name and an optional utf-8, and appends to out.files in the
// order of the description. Nothing is opened on disk here; the checks concern the wording alone.
DescriptionResult<void> read_files(const std::vector<Indented>& lines, BaseDescription& out) {
  std::map<std::string, std::size_t> lines_of_names;  // upper-cased: the server ignores case
  // Line numbers begin at 1, so 0 means that freeacnt has not been met yet.
  std::size_t freeacnt_line = 0;
  for (const Indented& line : lines) {
    if (line.indent != 0) return mistake(line.number, "строки [files] пишут без отступа");
    auto word = at_line(line.number, text::read_word(line.content));
    if (!word) return std::unexpected(word.error());
    const std::string keyword = ascii_upper(word->word);
    if (keyword == "FREEACNT") {
      if (freeacnt_line != 0) {
        return mistake(line.number, fmt::format("freeacnt уже назван (строка {})", freeacnt_line));
      }
      if (!word->rest.empty()) return mistake(line.number, "после freeacnt ничего не пишут");
      freeacnt_line = line.number;
      out.freeacnt = true;
      continue;
    }
    DescribedFile file;
    file.line = line.number;
    if (keyword == "FORM") {
      file.kind = BaseFileKind::kForm;
    } else if (keyword == "LIBRARY") {
      file.kind = BaseFileKind::kLibrary;
    } else if (keyword == "HELP") {
      file.kind = BaseFileKind::kHelp;
    } else {
      return mistake(line.number, fmt::format("неизвестное слово {} (бывают form, library, help, "
                                              "freeacnt)",
                                              word->word));
    }
    auto name_word = at_line(line.number, text::read_word(word->rest));
    if (!name_word) return std::unexpected(name_word.error());
    auto name = read_file_name(line.number, name_word->word);
    if (!name) return std::unexpected(name.error());
    if (auto kind = check_file_kind(line.number, file.kind, *name); !kind) {
      return std::unexpected(kind.error());
    }
    // A help name is stored in upper case, the form in which help_file_names is searched; forms
    // and libraries keep the case they were written in.
    file.name = file.kind == BaseFileKind::kHelp ? ascii_upper(*name) : *name;
    if (!name_word->rest.empty()) {
      if (ascii_upper(trim_blanks(name_word->rest)) != "UTF-8") {
        return mistake(line.number, "после имени файла может стоять только utf-8");
      }
      file.from_utf8 = true;
    }
    // Forms and libraries share one set of names, because they land in the same directory: "form
    // a.rpt" after "form A.RPT" is a duplicate. The prefix keeps help texts apart, as they go into
    // a folder of their own.
    const std::string key = (file.kind == BaseFileKind::kHelp ? "HELP/" : "") + ascii_upper(*name);
    // emplace leaves an existing entry alone, so at->second is the line of the first mention.
    if (const auto [at, fresh] = lines_of_names.emplace(key, line.number); !fresh) {
      return mistake(line.number, fmt::format("файл {} уже назван (строка {})", *name, at->second));
    }
    out.files.push_back(std::move(file));
  }
  return {};
}

enum class Section { kNone, kRights, kChart, kKinds, kFiles };

// Blanks after the header are allowed, but the name must match in case: "[Rights]" is refused as
// unknown.
DescriptionResult<Section> read_section_header(const SourceLine& line) {
  const std::string_view header = trim_trailing_blanks(line.text);
  static constexpr std::pair<std::string_view, Section> kSections[] = {
      {"[rights]", Section::kRights},
      {"[chart]", Section::kChart},
      {"[kinds]", Section::kKinds},
      {"[files]", Section::kFiles}};
  for (const auto& [name, section] : kSections) {
    if (header == name) return section;
  }
  return mistake(line.number, fmt::format("неизвестный раздел {} (бывают [rights], [chart], "
                                          "[kinds], [files])",
                                          header));
}

// Splits a line into its indent and its content: four spaces before "41 Goods" give indent 4. Only
// spaces count, and a tab straight after them is refused because its width would be ambiguous.
DescriptionResult<Indented> indented(const SourceLine& line) {
  // find_first_not_of gives npos for a line of spaces alone; min brings that down to the length,
  // so substr yields an empty view and does not throw.
  const std::size_t indent = std::min(line.text.find_first_not_of(' '), line.text.size());
  if (indent < line.text.size() && line.text[indent] == '\t') {
    return mistake(line.number, "табуляция в отступе: отступ пишут пробелами");
  }
  return Indented{line.number, indent, trim_trailing_blanks(line.text.substr(indent))};
}

// Takes the lines over unchanged, leading blanks included. Only "#" in the first column makes a
// comment, so an indented "#" remains part of the rights text.
DescriptionResult<void> read_rights(const std::vector<SourceLine>& lines, BaseDescription& out) {
  for (const SourceLine& line : lines) {
    if (line.text.starts_with('#')) continue;  // never a line of the rights file
    if (auto cp866 = at_line(line.number, text::check_cp866(line.text)); !cp866) return cp866;
    out.rights_lines.emplace_back(line.text);
    out.rights_line_numbers.push_back(line.number);
  }
  // Both vectors are shortened together, since entry i of one gives the description line of entry
  // i of the other.
  while (!out.rights_lines.empty() && trim_blanks(out.rights_lines.back()).empty()) {
    out.rights_lines.pop_back();
    out.rights_line_numbers.pop_back();
  }
  return {};
}

}  // namespace

Byte default_attribute(int depth) { return depth == 1 ? kAttributeNew : Byte{0}; }

double default_extra_base(int param) { return param == kExtraParams ? 1.0 : 0.0; }

// Goes through the topics in a fixed order, "?" and then A to Z, skipping those for which
// help_file_name gives no name. describe_files sorts the help texts by this order, so changing it
// changes the printed descriptions.
std::vector<std::string> help_file_names() {
  std::vector<std::string> names;
  for (char32_t topic : std::u32string_view(U"?ABCDEFGHIJKLMNOPQRSTUVWXYZ")) {
    if (auto name = help_file_name(topic)) names.push_back(std::move(*name));
  }
  return names;
}

// Works in two passes: the first hands each line to its section, the second reads the sections in
// a fixed order whatever their order in the text. The mistake reported is therefore the first one
// met in that order, not always the topmost in the text.
DescriptionResult<BaseDescription> parse_description(std::string_view text) {
  // Drops a UTF-8 byte order mark; otherwise a header on the first line would not begin with "["
  // and would be refused as text before the first section.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::vector<SourceLine> lines = split_lines(text);
  std::map<Section, std::vector<SourceLine>> sections;
  std::map<Section, std::size_t> header_lines;
  Section section = Section::kNone;
  for (const SourceLine& line : lines) {
    // Tested before anything else about the line, so comments have to be valid UTF-8 too.
    if (!is_valid_utf8(line.text)) {
      return mistake(line.number, "строка не в UTF-8: описание пишут текстом в UTF-8");
    }
    // A bracket in the first column starts a header in every section, [rights] included; with a
    // blank before it the line is ordinary content.
    if (line.text.starts_with('[')) {
      auto header = read_section_header(line);
      if (!header) return std::unexpected(header.error());
      if (const auto [at, fresh] = header_lines.emplace(*header, line.number); !fresh) {
        return mistake(line.number, fmt::format("раздел {} уже был (строка {})",
                                                trim_blanks(line.text), at->second));
      }
      section = *header;
      // Creates the entry even when no line follows, so the check for needed sections below tells
      // an empty section from an absent one. An empty [rights] is accepted this way.
      sections[section];
      continue;
    }
    if (section == Section::kNone && !is_comment_or_blank(line.text)) {
      return mistake(line.number,
                     "до первого раздела пишут только комментарии (#): начните с "
                     "[rights]");
    }
    // [rights] keeps its comments and blank lines at this point: blank lines between others belong
    // to the rights file, and read_rights decides what to drop.
    if (section == Section::kRights || !is_comment_or_blank(line.text)) {
      sections[section].push_back(line);
    }
  }
  // [files] is not needed: when it is absent, the lookups below create an empty list and
  // read_files has nothing to do.
  static constexpr std::pair<Section, std::string_view> kNeeded[] = {
      {Section::kRights, "[rights]"}, {Section::kChart, "[chart]"}, {Section::kKinds, "[kinds]"}};
  for (const auto& [needed, name] : kNeeded) {
    if (!sections.contains(needed)) {
      return mistake(0, fmt::format("в описании нет раздела {}", name));
    }
  }
  BaseDescription description;
  if (auto rights = read_rights(sections[Section::kRights], description); !rights) {
    return std::unexpected(rights.error());
  }
  std::map<Section, std::vector<Indented>> trees;
  for (Section tree : {Section::kChart, Section::kKinds, Section::kFiles}) {
    for (const SourceLine& line : sections[tree]) {
      auto entry = indented(line);
      if (!entry) return std::unexpected(entry.error());
      trees[tree].push_back(*entry);
    }
  }
  // With no content line to point at, the message carries the line of the section header, which
  // exists because the needed sections were checked above.
  if (trees[Section::kChart].empty()) {
    return mistake(header_lines[Section::kChart], "в плане счетов нет даже корня");
  }
  if (trees[Section::kKinds].empty()) {
    return mistake(header_lines[Section::kKinds], "в видах операций нет даже корня");
  }
  auto chart = description_reading::read_chart(trees[Section::kChart]);
  if (!chart) return std::unexpected(chart.error());
  description.chart = std::move(*chart);
  auto kinds = description_reading::read_kinds(trees[Section::kKinds]);
  if (!kinds) return std::unexpected(kinds.error());
  description.kinds = std::move(*kinds);
  if (auto files = read_files(trees[Section::kFiles], description); !files) {
    return std::unexpected(files.error());
  }
  return description;
}

}  // namespace qor
