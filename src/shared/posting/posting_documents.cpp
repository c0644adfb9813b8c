// Primary documents of document lines: the TXA, DES and TMP files of an operation (layout in
// posting.hpp). Every file failure ends the document quietly; the operation goes on.
#include "platform/fs.hpp"
#include "shared/base/file_names.hpp"
#include "shared/base/indexes/trie.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/base/records/journal_record.hpp"
#include "shared/base/server_clock.hpp"
#include "shared/encoding.hpp"
#include "shared/error.hpp"
#include "shared/posting/cas_tree_compiler.hpp"
#include "shared/posting/posting.hpp"
#include "shared/posting/posting_internal.hpp"
#include "shared/profiler/profile_data.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/text/month_names.hpp"
#include "shared/text/operation_text.hpp"
#include "shared/text/pas_ops.hpp"

namespace qor {
namespace {

constexpr std::size_t kStampBytes = 20;

void append_crlf(Bytes& out) {
  out.push_back('\r');
  out.push_back('\n');
}

void write_document_line(Bytes& out, std::string_view text) {
  string_to_cp866(text, out);
  append_crlf(out);
}

// The lines of a file, each ended by CR LF (a CR before each LF dropped); with `skip_first` the
// first line is left out. False when the file cannot be read.
bool append_file_lines(const std::filesystem::path& path, Bytes& out, bool skip_first) {
  Result<Bytes> content = platform::read_file(path);
  if (!content) return false;
  const Bytes& bytes = *content;
  std::size_t start = 0;
  bool first = true;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    const bool has_lf = end != Bytes::npos;
    if (!has_lf) end = bytes.size();
    std::size_t line_end = end;
    if (has_lf && line_end > start && bytes[line_end - 1] == '\r') --line_end;
    if (!(first && skip_first)) {
      out.append(bytes, start, line_end - start);
      append_crlf(out);
    }
    first = false;
    start = has_lf ? end + 1 : end;
  }
  return true;
}

// The first line of the DES file: at most 20 bytes, up to a LF, a final CR removed.
std::string read_old_stamp(const std::filesystem::path& des) {
  Result<Bytes> content = platform::read_file(des);
  if (!content) return {};
  Bytes head = content->substr(0, kStampBytes);
  if (const std::size_t lf = head.find('\n'); lf != Bytes::npos) head.resize(lf);
  if (!head.empty() && head.back() == '\r') head.pop_back();
  return cp866_to_string(head);
}

// An operation number names a file: only letters, digits and the hyphen may reach the path.
bool safe_number(std::string_view number) {
  for (char c : number) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path append_dot_suffix(const std::filesystem::path& path,
                                        std::string_view extension) {
  std::filesystem::path out = path;
  out += ".";
  out += std::string(extension);
  return out;
}

void make_primary_document(PostingContext& context, const CompiledOperation& line,
                           const JournalRecord& record, std::uint64_t month, double amount) {
  if (month < 1 || month > 12) panic(posting::kMonthRange);
  AccountingState& state = *context.state;
  posting::set_line_variables(context, record, amount);
  state.posting.debit_text = line.debit;
  state.posting.credit_text = line.credit;
  if (!line.program_name.empty()) state.posting.third_text = line.parameter;

  const std::string text = record.text();
  const std::string number = operation_text_key(text).operation_number;
  if (utf8_length(number) != operation_text::kNumberLength || !safe_number(number)) return;
  const std::string key = month_key_letter(month) + number;
  const std::string stamp = dot_field_2(text);
  if (utf8_length(stamp) != operation_text::kStampLength) return;
  const std::uint64_t seconds = static_cast<std::uint64_t>(parse_stamp_seconds(stamp));
  Trie& stamps = context.operation_index->document_stamps;
  const std::string stamp_key = "~" + key;
  if (trie_lookup(stamps, stamp_key) == seconds) return;
  trie_insert(stamps, stamp_key, seconds);

  const std::filesystem::path base =
      context.operation_index->data_dir / kDocumentDir / month_folder_tag(month) / key;
  const std::filesystem::path des = append_dot_suffix(base, kDocumentHistoryExtension);
  const std::filesystem::path txa = append_dot_suffix(base, kDocumentTextExtension);
  const std::filesystem::path tmp = append_dot_suffix(base, "TMP");
  const std::string old_stamp = read_old_stamp(des);
  if (old_stamp == stamp) return;
  // The request's transaction copies the documents before they change, so that a later failing
  // line or a crash puts them back with the journal.
  if (context.before_write) {
    for (const std::filesystem::path& path : {des, txa, tmp}) {
      if (auto saved = context.before_write(path); !saved) {
        context.error = saved.error().message;
        return;
      }
    }
  }

  Bytes history;
  write_document_line(history, stamp);
  write_document_line(history, std::string(40, '*'));
  if (platform::exists(txa)) {
    write_document_line(history, old_stamp);
    if (!append_file_lines(txa, history, false)) return;
  }
  if (platform::exists(des) && !append_file_lines(des, history, true)) return;
  // Inside a request a document that cannot be written fails the operation: the request is then
  // taken back whole and answers its error, where going on would enter an operation whose
  // document is lost for good (its history already names the stamp). A rebuild goes on without.
  const auto written = [&](const Status& status) {
    if (!status && context.before_write) context.error = status.error().message;
    return status.has_value();
  };
  // The rename replaces the former history in one step, so a failed write keeps it.
  if (!written(platform::write_file(tmp, history))) return;
  if (!written(platform::rename(tmp, des))) return;
  if (!written(platform::write_file(txa, BytesView()))) return;

  if (!line.program) return;
  const bool saved_flag = state.posting_program;
  state.posting_program = false;
  profile_set_phase(context.profile.get(), kPhaseDocumentProgram);
  PostingRunResult run = run_posting_program(context, line.program, amount, line.program_name);
  profile_set_phase(context.profile.get(), kPhasePosting);
  state.posting_program = saved_flag;
  if (!run.error) return;
  // A run its bound ended ends the operation too; any other error of a document program only
  // marks it.
  if (run.ended) context.error = *run.error;
  Bytes tail;
  write_document_line(tail, "");
  write_document_line(tail, "* * * " + *run.error);
  (void)platform::append_file(txa, tail);
}

}  // namespace qor
