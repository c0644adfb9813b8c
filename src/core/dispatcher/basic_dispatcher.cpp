/*
 * Builds the dispatcher from a data directory and holds the small operations on its state that
 * other code shares. build_basic_dispatcher loads and compiles everything in a fixed order and
 * gives either a complete dispatcher or the first error. With the feeder build the operation index
 * at first holds only its layout, and install_fed_index must later replace it with the finished
 * one. The stale marks, the touched batch and the kept posting variables are changed through
 * functions here, and the notice functions pick a sink and share one limiter.
 */
#include "core/dispatcher/basic_dispatcher.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/dispatcher/base_file_reader.hpp"
#include "core/dispatcher/batch_transaction.hpp"
#include "platform/fs.hpp"
#include "shared/chars.hpp"
#include "shared/encoding.hpp"
#include "shared/forms/form_library.hpp"
#include "shared/forms/form_runner.hpp"
#include "shared/forms/form_sources.hpp"
#include "shared/forms/forms_list.hpp"
#include "shared/forms/response_cache.hpp"
#include "shared/posting/cas_tree_compiler.hpp"
#include "shared/posting/posting.hpp"
#include "shared/profiler/profiler.hpp"
#include "shared/text/rup_compare.hpp"

namespace qor {

// The first line of the CP866 file is cut to kMaxLabelChars characters and gets one trailing
// space. An unreadable file, an empty file or an empty first line gives kNoLabel, to which no
// space is added.
std::string read_base_label(const std::filesystem::path& data_dir) {
  const auto bytes = platform::read_file(base_file_path(data_dir, kLabelFileName));
  if (!bytes) return std::string(kNoLabel);
  const auto lines = cp866_to_lines(*bytes);
  if (lines.empty() || lines.front().empty()) return std::string(kNoLabel);
  return fmt::format("{} ", chars::utf8_prefix(lines.front(), kMaxLabelChars));
}

// The order matters: the library is needed by the tree compiler, the compiled tree and its
// coefficient files by the forms list, and the chart by the account code sets. An error on the way
// drops the half-built dispatcher.
Result<BasicDispatcher> build_basic_dispatcher(const std::filesystem::path& data_dir,
                                               RightsTable users, std::uint64_t account_count,
                                               std::shared_ptr<CasTree> cas_tree,
                                               YearMonthDay working_date, IndexBuild index_build) {
  BasicDispatcher d;
  d.settings.data_dir = data_dir;
  install_form_decrypt_hook(read_enigma_rpt);
  d.settings.label = read_base_label(data_dir);
  // The size is taken before the next line moves the users away.
  d.services.statistics = new_statistics_table(users.size());
  d.knowledge.users = std::move(users);
  d.marks.account_count = account_count;
  const bool profiling = !profiling_disabled(data_dir);
  // The profile data exists in either case; with the marker file present it is merely not
  // registered and the handle is told that profiling is off.
  d.services.profile = ProfileHandle(new_profile_data(), profiling);
  if (profiling) profiler_register(d.services.profile.data);
  d.settings.clock = ServerClock::system();
  d.marks.date_variables = variable_table_new();
  d.services.interrupt = std::make_shared<Interrupt>();
  d.services.form_runner = std::make_shared<FormRunner>(new_form_runner(data_dir));
  auto library = compile_library(data_dir);
  if (!library) return fail(library.error());
  // The posting descriptions are compiled in place in the shared tree; the first error ends the
  // construction, and the caller drops the tree with it.
  CasTreeCompiler compiler = new_cas_tree_compiler(data_dir, *library);
  if (cas_tree) {
    compile_tree(compiler, *cas_tree, 0);
    if (compiler.error) return fail(*compiler.error, ErrorKind::kInvalidData);
  }
  // This has to follow compile_tree, since the compiler's list of coefficient files is handed over
  // here. Without a tree the pointer is null.
  auto forms = build_forms_list(data_dir, cas_tree.get(), compiler.coefficient_files);
  if (!forms) return fail(forms.error());
  d.services.form_list = std::make_shared<FormsList>(std::move(*forms));
  form_runner_reset_programs(*d.services.form_runner, *library);
  // The tree is moved only now because the forms list above still needed it.
  d.knowledge.cas_tree = std::move(cas_tree);
  if (index_build == IndexBuild::kFeeder) {
    auto feed = JournalFeed::start(data_dir, working_date.year);
    if (!feed) return fail(feed.error());
    // The layout must be read before the feed is moved into the knowledge on the next line. Until
    // install_fed_index runs, this index stands in for the full one.
    d.knowledge.operation_index = index_layout((*feed)->layout());
    d.knowledge.journal_feed = std::move(*feed);
  } else {
    auto index = build_operation_index(data_dir, working_date.year);
    if (!index) return fail(index.error());
    d.knowledge.operation_index = std::move(*index);
  }
  auto accounts = load_account_file(base_file_path(data_dir, kAccountFileName));
  if (!accounts) return fail(accounts.error());
  d.knowledge.accounts = std::move(*accounts);
  // The runner gets code sets built from the chart just loaded, so this cannot move above the
  // loading of the accounts.
  form_runner_reset_compiled(
      *d.services.form_runner,
      std::make_shared<const AccountCodeSets>(build_account_code_sets(*d.knowledge.accounts)));
  d.settings.working_date = working_date;
  return d;
}

// Without a feed, as after a direct index build or an earlier call, this does nothing and
// succeeds.
Status install_fed_index(BasicDispatcher& dispatcher) {
  if (!dispatcher.knowledge.journal_feed) return {};
  // The feed leaves the dispatcher before it is finished, so it is finished at most once. If
  // finish fails, the layout index stays in place and a second call reports success without trying
  // again.
  const std::shared_ptr<JournalFeed> feed = std::move(dispatcher.knowledge.journal_feed);
  auto index = feed->finish();
  if (!index) return fail(index.error());
  if (dispatcher.knowledge.operation_index) {
    // The finished index replaces the old one whole, so the document stamps kept in the old one
    // are carried over first.
    index->document_stamps = std::move(dispatcher.knowledge.operation_index->document_stamps);
  }
  dispatcher.knowledge.operation_index = std::move(*index);
  return {};
}

CasTreeCompiler new_cas_tree_compiler(const std::filesystem::path& data_dir,
                                      std::shared_ptr<const CompiledProgram> library) {
  CasTreeCompiler compiler;
  compiler.data_dir = data_dir;
  compiler.library = std::move(library);
  // Program files are read as form sources, so that an enciphered one is refused by its text.
  compiler.compile_program_file =
      [](const platform::Path& path) -> std::expected<CompiledProgram, std::string> {
    CompileResult program = compile_source_file_bare(path);
    if (!program) return std::unexpected(program.error().display());
    return std::move(*program);
  };
  return compiler;
}

// Only the presence of the marker file counts; its content is not read.
bool profiling_disabled(const std::filesystem::path& data_dir) {
  return platform::find_entry(data_dir, kNoProfileMarker).has_value();
}

// find_user_rights gives a position counted from 1, with 0 for no match, hence the subtraction.
// The pointer leads into the table and is valid only while the table stays in place and unchanged.
const UserRights* find_requester(const RightsTable& users, const RequestHeader& header) {
  const std::size_t position = find_user_rights(users, header.user_name, header.user_key);
  return position == 0 ? nullptr : &users[position - 1];
}

// Only the Latin letters a to z are raised, so "w on" gives W while a Cyrillic letter comes back
// as written. An empty directive gives 0.
char32_t directive_letter(std::string_view directive) {
  if (directive.empty()) return 0;
  std::size_t pos = 0;
  const char32_t c = utf8_next(directive, pos);
  return c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c;
}

// The division drops the remainder: 2,500,000 ns are reported as 2 ms. Reading the monotonic clock
// keeps changes of the system time out of the result.
std::int64_t dispatcher_elapsed_ms(const BasicDispatcher& dispatcher) {
  return (platform::monotonic_ns() - dispatcher.services.statistics.start_instant_ns) / 1'000'000;
}

// The client file rules depend on the box directory, so both are changed together here; setting
// box_dir alone would leave rules for the old box. An unchanged directory keeps the present rules.
void set_box_dir(DispatcherSettings& settings,
                 const std::optional<std::filesystem::path>& box_dir) {
  if (settings.box_dir == box_dir) return;
  settings.box_dir = box_dir;
  settings.client_files = client_file_rules(settings.data_dir, box_dir);
}

KeptPostingVariables& kept_posting_variables(BasicDispatcher& dispatcher) {
  // The reference makes the assignment below land in the dispatcher, so the object is created on
  // first use and later calls get the same one.
  std::shared_ptr<KeptPostingVariables>& kept = dispatcher.services.posting_variables;
  if (!kept) kept = std::make_shared<KeptPostingVariables>();
  return *kept;
}

void install_box_scanner(BasicDispatcher& dispatcher, std::shared_ptr<BoxScanner> scanner) {
  dispatcher.services.box_scanner = std::move(scanner);
}

// A change in one month makes all later months of the year stale as well: for month 3 the entries
// 2 to 11 are cleared, while January and February keep theirs.
void mark_stale_from_month(DispatcherMarks& marks, int month) {
  if (month < 1 || month > 12) return;
  for (int m = month; m <= 12; ++m) marks.month_current[m - 1] = 0;
  marks.balances_stale = 1;
  marks.rebuild_phase.stale = true;
}

// True means that marking from this month would clear no further month. For month 5 one current
// month from May to December is enough for false. A month outside 1 to 12 gives true, as there is
// nothing to mark.
bool stale_from_month(const DispatcherMarks& marks, int month) {
  if (month < 1 || month > 12) return true;
  // While the balances are not marked stale the month entries are not consulted, even if they are
  // all 0.
  if (marks.balances_stale == 0) return false;
  for (int m = month; m <= 12; ++m) {
    if (marks.month_current[m - 1] != 0) return false;
  }
  return true;
}

// Outside a batch there is nothing to mark, so callers need not check for one.
void mark_batch_touched(BasicDispatcher& dispatcher) {
  if (dispatcher.batch) dispatcher.batch->touched = true;
}

namespace {

// Notices about the box and its requests go to box_notice_sink, which the log's bound may hold
// back; to notice_sink without one.
const Notices& box_sink(const BasicDispatcher& dispatcher) {
  return dispatcher.services.box_notice_sink ? dispatcher.services.box_notice_sink
                                             : dispatcher.services.notice_sink;
}

}  // namespace

void log_notice_throttled(BasicDispatcher& dispatcher, const std::string& notice) {
  throttled_notices(dispatcher)(notice);
}

// The caller supplies the time in nanoseconds of the monotonic clock, where log_notice_throttled
// leaves it to the notice object.
void log_notice_throttled_at(BasicDispatcher& dispatcher, const std::string& notice,
                             std::int64_t monotonic_now_ns) {
  throttled_notices(dispatcher).tell_at(notice, monotonic_now_ns);
}

// The returned object uses the dispatcher's own limiter, so notices told through separate calls
// are still held to one common limit.
Notices throttled_notices(BasicDispatcher& dispatcher) {
  return dispatcher.services.notice_sink.limited(dispatcher.services.notice_limiter);
}

void log_request_notice(BasicDispatcher& dispatcher, const std::filesystem::path& request,
                        const std::optional<platform::FileStamp>& read, const std::string& notice) {
  request_notices(dispatcher, request, read)(notice);
}

void log_request_notice_at(BasicDispatcher& dispatcher, const std::filesystem::path& request,
                           const std::optional<platform::FileStamp>& read,
                           const std::string& notice, std::int64_t monotonic_now_ns) {
  request_notices(dispatcher, request, read).tell_at(notice, monotonic_now_ns);
}

// It differs from log_notice_throttled only in the sink: box_notice_sink when it is set. The
// limiter is the same.
void log_box_notice(BasicDispatcher& dispatcher, const std::string& notice) {
  box_sink(dispatcher).limited(dispatcher.services.notice_limiter)(notice);
}

// The notices are tied to the request's path and to the file stamp with which it was read, if
// there is one, and go through the shared limiter to the box sink.
Notices request_notices(BasicDispatcher& dispatcher, std::filesystem::path request,
                        const std::optional<platform::FileStamp>& read) {
  return box_sink(dispatcher).about(dispatcher.services.notice_limiter, std::move(request), read);
}

}  // namespace qor
