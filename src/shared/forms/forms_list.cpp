/*
 * Builds the list of forms a server offers and brings it up to date when files change.
 * build_forms_list collects heading rows, form files and built-in forms, then sorts them by kind
 * and name and completes the headings. recompile_changed_forms later compares each file's time
 * with the one stored in its entry and compiles what differs. That step writes to the list and to
 * both caches of the runner, which are keyed by the entry's name, so these must change together.
 */
#include "shared/forms/forms_list.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "shared/base/file_names.hpp"
#include "shared/chars.hpp"
#include "shared/encoding.hpp"
#include "shared/forms/form_library.hpp"
#include "shared/forms/form_sources.hpp"
#include "shared/forms/system_forms.hpp"
#include "shared/lang/expr/source_place.hpp"
#include "shared/text/rup_compare.hpp"
#include "shared/text_util.hpp"

namespace qor {
namespace {

// Applied to the file name with its extension, before the extension is taken off; the name of an
// entry is then cut again to kFormNameChars.
constexpr std::size_t kLongNameChars = 20;
constexpr std::string_view kFormsLimitReached = "* * * достигнут пpедельный pазмеp списка фоpм";
constexpr std::string_view kWFormHint = "используйте W ON, W OFF вместо W FORM";

// A heading of the list: a row named " " that carries the title, with a row of empty name ahead of
// it when blank_first is set. These two names are how the rest of the code tells such rows from
// forms.
struct GroupRow {
  FormKind kind;
  bool blank_first;
  std::string_view title;
};
constexpr GroupRow kGroupRows[] = {
    {kReportHeadingKind, false, "Отчетные фоpмы"},
    {kCoefficientHeadingKind, true, "Файлы-коэффициенты"},
    {kDocumentHeadingKind, true, "Фоpмы пеpвичных документов"},
    {kHistoryHeadingKind, true, "Истоpии"},
    {kDefinitionsHeadingKind, true, "Общие опpеделения"},
};

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Just ASCII letters change. The bytes of other characters in UTF-8 lie outside this range, so
    // they pass through whole and the length stays the same.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

FormKind kind_of_file(std::string_view upper, std::string_view long_name) {
  for (std::string_view definition : {"FIRST", "PROTO", "LIBRARY"}) {
    // The whole name has to match, so "FIRST" is a definition while "FIRST2" goes on to the tests
    // below.
    if (eq_trimmed_end(long_name, definition)) return kDefinitionsKind;
  }
  if (eq_trimmed_end(long_name, "NONAME")) return kNonameFormKind;
  // `upper` is in capitals already, so a file "h-1.rpt" counts as a history too.
  if (upper.starts_with("H-")) return kHistoryFormKind;
  return kReportFormKind;
}

// The first 40 characters of the first line; empty when unreadable or without lines. Enciphered
// files are not decrypted for this.
std::string title_of_file(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return {};
  const std::vector<std::string> lines = cp866_to_lines(*bytes);
  if (lines.empty()) return {};
  return std::string(chars::utf8_prefix(lines.front(), kFormTitleChars));
}

// Needs the sorted list, because it judges a group by the row after its heading. It must run once
// per list, as it appends to the title in place.
void set_group_titles(std::vector<FormEntry>& entries) {
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (entries[k].name != " ") continue;
    // An empty group is followed by the blank row of the next group or by the end of the list; a
    // following row with a name is a member.
    const bool members = k + 1 < entries.size() && !entries[k + 1].name.empty();
    entries[k].title = std::string(
        chars::utf8_prefix(entries[k].title + (members ? ":" : " отсутствуют"), kFormTitleChars));
  }
}

void push_w_form_hint(std::vector<std::string>& answer, std::string message) {
  answer.emplace_back();
  answer.push_back(std::move(message));
  answer.emplace_back(kWFormHint);
}

FeatureFlags with_prologue(FeatureFlags flags, const SharedProgram& prologue) {
  if (prologue) {
    for (std::size_t k = 0; k < flags.size(); ++k) flags[k] |= prologue->features[k];
  }
  return flags;
}

Status compile_form_into_list(FormRunner& runner, const SharedProgram& prologue, FormEntry& entry,
                              const std::filesystem::path& path, std::string_view file_name,
                              std::string_view form_name, std::vector<std::string>& answer) {
  // The title is taken anew even if the compilation below fails, so the list shows the file's
  // present first line.
  entry.title = title_of_file(path);
  // The linked program was made from the old text; left in place, run_form would go on running it.
  runner.linked.erase(entry.name);
  // Compiled directly, since compile_form_by_name would return the cached result of the old text.
  CompileResult program = compile_source_file(path, runner_account_checker(runner), runner.profile,
                                              runner.stored_forms);
  // A form that does not compile keeps just the flags of the prologue.
  entry.features = with_prologue(program ? program->features : FeatureFlags{}, prologue);
  if (!program) {
    const CompileError& error = program.error();
    // Caching the failure replaces the old program, so run_form refuses the form instead of
    // running its earlier version.
    runner.compiled.insert_or_assign(entry.name, FormCompileResult(std::unexpect, error));
    answer.emplace_back();
    answer.push_back(fmt::format("* * * Ошибка в файле {}: {}", file_name,
                                 join_place(error.line, error.position, error.message)));
    entry.file_time = FileStamp{};  // tried again at the next W FORM
    // A compile error is reported in `answer` and is no failure of the call, so the caller goes on
    // with the other files.
    return {};
  }
  runner.compiled.insert_or_assign(
      entry.name, FormCompileResult(std::make_shared<const CompiledProgram>(std::move(*program))));
  answer.emplace_back();
  answer.push_back(fmt::format("фоpма {} пеpекомпилиpована", form_name));
  auto stamp = file_local_mtime(path);
  // If the time cannot be read, the new program is already cached, but the entry keeps its former
  // time.
  if (!stamp) return std::unexpected(stamp.error());
  entry.file_time = *stamp;
  return {};
}

}  // namespace

Result<std::vector<std::filesystem::path>> list_form_files(const std::filesystem::path& dir) {
  auto listing = platform::list_directory(dir);
  if (!listing) return std::unexpected(listing.error());
  std::vector<std::filesystem::path> files;
  for (const platform::DirEntry& entry : *listing) {
    // Names are later cut and converted as UTF-8 text, so a name that is not valid UTF-8 is left
    // out.
    if (!is_valid_utf8(entry.name) || entry.name == "..") continue;
    const std::size_t dot = entry.name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    if (!eq_ignore_case(std::string_view(entry.name).substr(dot + 1), "RPT")) continue;
    // The request program that directive C once left here is no form of the base.
    if (eq_ignore_case(entry.name, kTempRptName)) continue;
    std::filesystem::path path = dir / entry.name;
    auto info = platform::file_info(path);
    // A file that vanished since the listing is skipped like a folder and does not fail the call.
    if (!info || info->type != platform::EntryType::kFile) continue;
    files.push_back(std::move(path));
  }
  return files;
}

bool form_entry_less(const FormEntry& a, const FormEntry& b) {
  if (a.kind != b.kind) return a.kind < b.kind;
  // Names are compared as Cp866 bytes, not as UTF-8. An empty name sorts before " ", which keeps a
  // blank row ahead of its heading.
  return to_cp866_bytes(a.name) < to_cp866_bytes(b.name);
}

std::string form_name_of_file(std::string_view file_name) {
  std::string upper(chars::utf8_prefix(ascii_upper(file_name), kLongNameChars));
  // "abc.rpt" becomes "ABC.RPT" and then "ABC". A name of 16 characters with ".RPT" fills the 20
  // exactly. Only the first ".RPT" is removed: "A.RPT.RPT" gives "A.RPT".
  if (const std::size_t rpt = upper.find(".RPT"); rpt != std::string::npos) upper.erase(rpt, 4);
  return upper;
}

Result<FormsList> build_forms_list(const std::filesystem::path& data_dir, const CasTree* tree,
                                   const std::vector<std::string>& coefficient_files) {
  FormsList list;
  std::vector<FormEntry>& entries = list.entries;
  // Five headings and four blank rows come first, so 9 of the kMaxFormEntries places are taken
  // before any file is added.
  for (const GroupRow& row : kGroupRows) {
    if (row.blank_first) entries.push_back(FormEntry{"", "", {}, row.kind, {}});
    entries.push_back(FormEntry{" ", std::string(row.title), {}, row.kind, {}});
  }
  auto files = list_form_files(data_dir);
  if (!files) return std::unexpected(files.error());
  for (const std::filesystem::path& path : *files) {
    if (entries.size() >= kMaxFormEntries) break;
    const std::string file_name = platform::path_text(path.filename());
    const std::string upper(chars::utf8_prefix(ascii_upper(file_name), kLongNameChars));
    const std::string long_name = form_name_of_file(file_name);
    auto stamp = file_local_mtime(path);
    // One file whose time cannot be read fails the whole list.
    if (!stamp) return std::unexpected(stamp.error());
    entries.push_back(FormEntry{std::string(chars::utf8_prefix(long_name, kFormNameChars)),
                                title_of_file(path),
                                *stamp,
                                kind_of_file(upper, long_name),
                                {}});
  }
  // Built-in forms come after the files and share the same limit, so a list filled by files has no
  // room for them. They have no file, hence the empty time.
  for (std::size_t n = 0; n < kSystemFormCount && entries.size() < kMaxFormEntries; ++n) {
    entries.push_back(
        FormEntry{std::string(kSystemFormNames[n]), system_form_title(n), {}, kReportFormKind, {}});
  }
  // Done before the sort, which orders by kind.
  if (tree != nullptr && tree->node_count() > 0) mark_document_forms(*tree, 0, data_dir, entries);
  // Stable, so rows of equal kind and name keep the order of insertion: a file stays ahead of a
  // built-in form of the same name.
  std::ranges::stable_sort(entries, form_entry_less);
  set_group_titles(entries);
  for (const std::string& name : coefficient_files) {
    for (FormEntry& entry : entries) {
      // Each matching entry is changed, except primary documents. The new kind makes run_form
      // refuse the entry and recompile_changed_forms leave it alone. As the list is sorted by now,
      // the entry keeps its row.
      if (entry.kind != kPrimaryDocumentKind && eq_ignore_case(entry.name, name)) {
        entry.kind = kCoefficientFileKind;
      }
    }
  }
  return list;
}

Status recompile_changed_forms(FormRunner& runner, FormsList& list,
                               std::vector<std::string>& answer) {
  // Loaded once for the whole pass; its flags are added to those of each form compiled below.
  const SharedProgram prologue = load_first_rpt(runner);
  auto files = list_form_files(runner.data_dir);
  if (!files) return std::unexpected(files.error());
  std::vector<FormEntry>& entries = list.entries;
  for (const std::filesystem::path& path : *files) {
    const std::string file_name = platform::path_text(path.filename());
    const std::string form_name = form_name_of_file(file_name);
    // A view into form_name, valid within this turn of the loop. Files whose names agree in the
    // first kFormNameChars characters meet in one entry.
    const std::string_view entry_name = chars::utf8_prefix(form_name, kFormNameChars);
    const bool refused_name =
        eq_ignore_case(form_name, "FIRST") || eq_ignore_case(form_name, "PROTO");
    auto found = std::ranges::find_if(
        entries, [&](const FormEntry& e) { return eq_trimmed_end(e.name, entry_name); });
    if (found != entries.end()) {
      auto stamp = file_local_mtime(path);
      if (!stamp) return std::unexpected(stamp.error());
      // Equal times mean an unchanged file. After a failed compilation the stored time is empty,
      // so that file gets past this test and is tried again.
      if (*stamp == found->file_time) continue;
      if (refused_name) {
        // The refusals do not store the new time, so the hint comes again at each call while the
        // entry holds the old one.
        push_w_form_hint(answer, fmt::format("не могу пеpекомпилиpовать {}", form_name));
      } else if (found->kind == kPrimaryDocumentKind) {
        push_w_form_hint(answer,
                         fmt::format("не могу пеpекомпилиpовать пеpвичный документ {}", form_name));
      } else if (found->kind == kCoefficientFileKind) {
        push_w_form_hint(answer,
                         fmt::format("не могу пеpекомпилиpовать файл-коэффициент {}", form_name));
      } else if (auto done = compile_form_into_list(runner, prologue, *found, path, file_name,
                                                    form_name, answer);
                 !done) {
        // This ends the pass when a file's time cannot be read; compile errors do not lead here.
        return done;
      }
      continue;
    }
    if (eq_ignore_case(form_name, "PROTO")) {
      push_w_form_hint(answer, fmt::format("не могу пеpекомпилиpовать {}", form_name));
      continue;
    }
    // Each further new file adds its own message, while files already in the list are still
    // recompiled.
    if (entries.size() >= kMaxFormEntries) {
      answer.emplace_back();
      answer.emplace_back(kFormsLimitReached);
      continue;
    }
    // The entry needs its name before the call below, which uses it as the key of both caches. It
    // is appended at the end without sorting, and stays there even if the file does not compile.
    entries.push_back(FormEntry{std::string(entry_name), "", {}, kReportFormKind, {}});
    // The reference to the last entry holds through the call, because compile_form_into_list does
    // not add to the list.
    if (auto done = compile_form_into_list(runner, prologue, entries.back(), path, file_name,
                                           form_name, answer);
        !done) {
      return done;
    }
  }
  return {};
}

}  // namespace qor
