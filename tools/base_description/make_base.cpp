/*
 * Turns the text of a description into the files of a base, tries them out and writes them.
 * make_base parses the text and looks at the target, build_base fills one MadeBase, and
 * write_files puts its files on disk, first into a temporary folder and at the end into the real
 * one. The steps share that MadeBase, adding to its files and warnings, so load_as_the_server has
 * to come after the step that adds the last file. A mistake ends the work at the first step that
 * finds it and travels up as a DescriptionError, while warnings pile up and are sorted by line
 * once everything has passed.
 */
#include "base_description/make_base.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base_builder/base_builder.hpp"
#include "base_description/description_text.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/random_file.hpp"
#include "platform/random_token.hpp"
#include "server/engine_loaders.hpp"
#include "shared/base/file_names.hpp"
#include "shared/base/rights.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/encoding.hpp"
#include "shared/forms/form_library.hpp"
#include "shared/posting/cas_tree_compiler.hpp"
#include "shared/text_util.hpp"

namespace qor {
namespace {

// The month the rights are read with: every P descriptor allows what it can.
constexpr int kCheckMonth = 12;
// The root code the standard reports look for (or an empty one, which A cannot name).
constexpr std::string_view kReportRootCode = "План";
// The levels of an operation kind a journal record can name.
constexpr int kJournalLevels = 12;

std::unexpected<DescriptionError> mistake(std::size_t line, std::string message) {
  return std::unexpected(DescriptionError{line, std::move(message)});
}

// Rights.

Bytes rights_bytes(const BaseDescription& description) {
  std::string text;
  // Every line gets its own CR LF, so line n of the file is rights_lines[n - 1]; check_rights
  // needs this to find the way back to the description.
  for (const std::string& line : description.rights_lines) text += line + "\r\n";
  return to_cp866_bytes(text);
}

DescriptionResult<std::size_t> check_rights(const BaseDescription& description, BytesView bytes) {
  auto table = read_rights_file(bytes, kCheckMonth);
  if (!table) {
    const std::size_t index = table.error().line - 1;
    const std::size_t line =
        index < description.rights_line_numbers.size() ? description.rights_line_numbers[index] : 0;
    return mistake(line, fmt::format("в правах: {}", table.error().message));
  }
  return table->size();
}

// Chart.

void apply_attributes(const DescribedAccount& account, AccountRecord& record) {
  // What the description leaves out stays as the record was created. Extra parameters count from 1
  // in the record and from 0 in the description's arrays, hence param - 1.
  if (account.attribute) record.set_attribute(*account.attribute);
  if (account.opening) record.set_opening_balance(*account.opening);
  for (int param = 1; param <= kExtraParams; ++param) {
    if (const auto& name = account.extra_names[param - 1]) {
      set_extra_param_name(record.rest, param, *name);
    }
    if (const auto& base = account.extra_bases[param - 1]) record.rest.set_extra_base(param, *base);
  }
}

// A parent's opening balance is the sum of its children's, as the chart's reader makes it.
void sum_openings(AccountTree& tree, std::size_t index) {
  // A leaf keeps the balance it was given; an account with children loses its own to their sum,
  // even if the description gave one. Each child is settled before it is added, since it may be a
  // parent too: children of 100 and 250 make their parent 350.
  const std::vector<std::size_t> children = tree.node(index).children;
  if (children.empty()) return;
  double sum = 0.0;
  for (std::size_t child : children) {
    sum_openings(tree, child);
    sum = tree.node(child).record.opening_balance() + sum;
  }
  account_node_mut(tree, index).record.set_opening_balance(sum);
}

// The root is put in by hand at index 0, as its own parent, because add_subaccount needs an
// existing parent index. Two levels are added below it, accounts and their sub-accounts, and the
// attributes are applied through the index each call gives back.
AccountTree build_chart(const DescribedAccount& root) {
  AccountNode node;
  node.parent = 0;
  node.record = new_account_record(root.code, root.name, default_attribute(0), 0);
  node.code = node.record.code();
  apply_attributes(root, node.record);
  std::vector<AccountNode> nodes;
  nodes.push_back(std::move(node));
  AccountTree tree(std::move(nodes));
  for (const DescribedAccount& account : root.subaccounts) {
    const std::size_t a = add_subaccount(tree, 0, account.code, account.name, 0);
    apply_attributes(account, account_node_mut(tree, a).record);
    for (const DescribedAccount& sub : account.subaccounts) {
      const std::size_t s = add_subaccount(tree, a, sub.code, sub.name, 0);
      apply_attributes(sub, account_node_mut(tree, s).record);
    }
  }
  // Only now are all the balances in place; summing earlier would miss the accounts added later.
  sum_openings(tree, 0);
  return tree;
}

// Operation kinds.

TestCasNode cas_node(const DescribedKindNode& node) {
  // Copies the tree depth first with the children in order. Of the node's type only one bit goes
  // on: posting line or not.
  TestCasNode out{node.name, node.type == KindNodeType::kLine, node.text, {}};
  for (const DescribedKindNode& child : node.children) out.children.push_back(cas_node(child));
  return out;
}

// The posting lines in the order the server compiles them, with their depth below the root.
void collect_lines(const DescribedKindNode& node, int depth,
                   std::vector<std::pair<const DescribedKindNode*, int>>& lines) {
  // A node goes in before its children, so the first line that fails to compile is also the first
  // one in the tree.
  if (node.type == KindNodeType::kLine) lines.push_back({&node, depth});
  for (const DescribedKindNode& child : node.children) collect_lines(child, depth + 1, lines);
}

// Counts the groups whose children are all posting lines. A node without children counts nothing,
// which keeps the lines themselves out, and a group mixing lines and groups adds only what lies
// below it. A root with two groups, one of two lines and one of one line, gives 2: one for each
// group, none for the root.
std::size_t count_kinds(const DescribedKindNode& node) {
  std::size_t kinds = 0;
  bool all_lines = !node.children.empty();
  for (const DescribedKindNode& child : node.children) {
    all_lines = all_lines && child.type == KindNodeType::kLine;
    kinds += count_kinds(child);
  }
  return kinds + (all_lines ? 1 : 0);
}

// Files.

DescriptionResult<Bytes> from_utf8_text(const DescribedFile& file, BytesView bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string lines;
  std::size_t number = 0;
  for (std::string_view line : description_text::text_lines(text)) {
    ++number;
    // The mistake is placed at the description's line that names the file; the line inside the
    // file goes into the message.
    const auto where = [&](std::string_view what) {
      return mistake(file.line, fmt::format("{}, строка {}: {}", file.name, number, what));
    };
    // Checked before decoding, so that utf8_next below walks only over whole characters.
    if (!is_valid_utf8(line)) return where("не UTF-8 (уберите utf-8, если файл уже в Cp866)");
    for (std::size_t pos = 0; pos < line.size();) {
      const std::size_t start = pos;
      const char32_t c = utf8_next(line, pos);
      // The encoder answers '?' for a character Cp866 lacks, so a '?' that was in the text must be
      // told apart first.
      if (c != '?' && cp866_encode_char(c) == '?') {
        return where(fmt::format("знака «{}» нет в Cp866", line.substr(start, pos - start)));
      }
    }
    lines.append(line);
    // Line ends come out as CR LF whatever the source used, the last line included.
    lines += "\r\n";
  }
  return to_cp866_bytes(lines);
}

// Text with letters past ASCII that reads as UTF-8: a file of Cp866 letters hardly ever does.
bool looks_like_utf8(BytesView bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Plain ASCII has the same bytes in both encodings, so without a byte from 0x80 up there is
  // nothing to warn about. An empty file is not suspected either.
  return std::any_of(bytes.begin(), bytes.end(), [](Byte b) { return b >= 0x80; }) &&
         is_valid_utf8(text);
}

std::string source_name(const DescribedFile& file) {
  return file.kind == BaseFileKind::kHelp ? fmt::format("{}/{}", kHelpDir, file.name) : file.name;
}

DescriptionResult<void> add_named_files(const BaseDescription& description,
                                        const BaseFileSource& source, MadeBase& base) {
  for (const DescribedFile& file : description.files) {
    const std::string name = source_name(file);
    auto bytes = source(name);
    if (!bytes) return mistake(file.line, bytes.error().message);
    // A file not marked utf-8 goes in byte for byte. The UTF-8 test is a guess, so it adds a
    // warning and does not refuse the file.
    if (!file.from_utf8) {
      if (looks_like_utf8(*bytes)) {
        base.warnings.push_back({file.line, fmt::format("{} похож на текст в UTF-8, а копируется "
                                                        "как есть: если так, допишите utf-8",
                                                        file.name)});
      }
      base.files.push_back({name, std::move(*bytes)});
      continue;
    }
    auto converted = from_utf8_text(file, *bytes);
    if (!converted) return std::unexpected(converted.error());
    base.files.push_back({name, std::move(*converted)});
  }
  // The file is made with no bytes; only its presence is carried into the base.
  if (description.freeacnt) base.files.push_back({std::string(kFreeAccountsFile), {}});
  return {};
}

// The base as the server loads it.

class StagingFolder {
 public:
  // The process id and the random token keep runs at the same time in separate folders. Only the
  // name is made here; the folder appears when write_files creates the parent of its first file.
  StagingFolder()
      : path_(std::filesystem::temp_directory_path() / fmt::format("qor-make-base-{}-{:016x}",
                                                                   platform::current_process_id(),
                                                                   platform::random_token())) {}
  // Not copied, since two objects with one path would each remove the folder.
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder() {
    // The error code form is used so that a failed removal does not throw out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  // The message with this folder's path taken out, so that it names the base's own files.
  std::string without_path(std::string message) const {
    const std::string prefix = platform::path_text(path_);
    // Takes out every occurrence, with the separator after it if there is one: the folder's path
    // followed by "/HELP/HELP.HLP" leaves "HELP/HELP.HLP". Each pass shortens the message, so the
    // loop ends.
    for (std::size_t at; (at = message.find(prefix)) != std::string::npos;) {
      const std::size_t end = at + prefix.size();
      const bool separator = end < message.size() && (message[end] == '/' || message[end] == '\\');
      message.erase(at, prefix.size() + (separator ? 1 : 0));
    }
    return message;
  }

 private:
  std::filesystem::path path_;
};

Status write_files(const std::filesystem::path& dir, const std::vector<BaseFile>& files) {
  for (const BaseFile& file : files) {
    const std::filesystem::path path = dir / platform::native_path(file.name);
    // Makes the target folder itself as well as folders such as HELP. The first failure stops the
    // loop and leaves the earlier files in place; clearing them is the caller's work.
    if (auto made = platform::create_directories(path.parent_path()); !made) return made;
    if (auto written = platform::write_file(path, BytesView(file.bytes)); !written) return written;
  }
  return {};
}

void warn_accounts(const AccountTree& chart, const CompiledOperation& line, std::size_t at,
                   std::vector<DescriptionError>& warnings) {
  // Lines that carry one of these are not looked at for accounts at all.
  if (line.hot_key || line.create_document || line.break_if || line.continue_if) return;
  for (const std::string& word : {line.debit, line.credit}) {
    // An empty word, or one that starts with one of these signs, is not looked up as an account
    // code.
    if (word.empty() || std::string_view("#$*=").find(word[0]) != std::string_view::npos) continue;
    // "@50" is looked up as "50" and must also have sub-accounts to choose from, while "50" only
    // has to exist. The message about a missing account shows the word as written, with its "@".
    const bool reference = word[0] == '@';
    const auto account = find_account(chart, reference ? word.substr(1) : word);
    if (!account) {
      warnings.push_back({at, fmt::format("счета {} нет в плане счетов", word)});
    } else if (reference && chart.node(*account).children.empty()) {
      warnings.push_back(
          {at, fmt::format("у счета {} нет субсчетов, которые выбирает {}", word.substr(1), word)});
    }
  }
}

DescriptionResult<void> load_as_the_server(const BaseDescription& description,
                                           const AccountTree& chart, MadeBase& base) {
  // Lives until this function returns, so the folder goes away on the failing paths too.
  StagingFolder staging;
  if (auto written = write_files(staging.path(), base.files); !written) {
    return mistake(0, written.error().message);
  }
  // What is loaded is not kept: the call only shows whether the files can be read back.
  if (auto knowledge = load_knowledge(staging.path(), kCheckMonth); !knowledge) {
    return mistake(0, staging.without_path(knowledge.error().message));
  }
  auto library = compile_library(staging.path());
  if (!library) {
    const std::string message = staging.without_path(library.error().message);
    std::size_t line = 0;
    for (const DescribedFile& file : description.files) {
      if (file.kind == BaseFileKind::kLibrary && message.starts_with(file.name)) line = file.line;
    }
    return mistake(line, fmt::format("библиотека не компилируется: {}", message));
  }
  CasTreeCompiler compiler = new_cas_tree_compiler(staging.path(), *library);
  std::vector<std::pair<const DescribedKindNode*, int>> lines;
  collect_lines(description.kinds, 0, lines);
  for (const auto& [node, depth] : lines) {
    const CompiledOperation compiled = compile_operation(compiler, node->name);
    // Looked at after each line, so the mistake is told with the line of the node just compiled.
    if (compiler.error) {
      std::string message = staging.without_path(*compiler.error);
      // The program of the line is a form of the base: a new user writes the line first.
      if (message.starts_with("Нет файла ") && !compiled.program_name.empty()) {
        // The hint reuses the file name that follows "Нет файла " in the message, so it depends on
        // that exact wording.
        message += fmt::format(" (программу проводки называют в [files]: form {})",
                               message.substr(std::string_view("Нет файла ").size()));
      }
      return mistake(node->line, fmt::format("проводка не компилируется:{}{}",
                                             message.starts_with(' ') ? "" : " ", message));
    }
    warn_accounts(chart, compiled, node->line, base.warnings);
    // The root has depth 0, so depth - 1 is the number of groups above the line without the root.
    // A line at depth 13 lies under 12 groups and passes; at depth 14 it gets the warning.
    if (depth - 1 > kJournalLevels) {
      base.warnings.push_back({node->line, fmt::format("вид операций глубже {} уровней: журнал "
                                                       "не назовет его",
                                                       kJournalLevels)});
    }
  }
  return {};
}

void warn_root(const DescribedAccount& root, std::vector<DescriptionError>& warnings) {
  // Either case only warns: a base with such a root is still made.
  if (root.code.empty()) {
    warnings.push_back({root.line, fmt::format("у корня нет кода: A не назовет его предком счета "
                                               "первого уровня (назовите корень {})",
                                               kReportRootCode)});
  } else if (root.code != kReportRootCode) {
    warnings.push_back({root.line, fmt::format("стандартные отчеты (__SYS001 и другие) ищут корень "
                                               "с кодом {} и не увидят счетов под корнем {}",
                                               kReportRootCode, root.code)});
  }
}

// The target: absent (made) or an empty folder.
DescriptionResult<void> check_target(const std::filesystem::path& dir) {
  if (!platform::entry_exists(dir)) return {};
  if (!platform::is_directory(dir)) {
    return mistake(0, fmt::format("{} не каталог: базу пишут в пустой каталог или в новый",
                                  platform::path_text(dir)));
  }
  auto entries = platform::list_directory(dir);
  if (!entries) return mistake(0, entries.error().message);
  if (!entries->empty()) {
    return mistake(0, fmt::format("каталог {} не пуст: базу пишут только в пустой каталог или в "
                                  "новый",
                                  platform::path_text(dir)));
  }
  return {};
}

// What was written goes again when a later file fails, so that nothing is left of the base.
void remove_written(const std::filesystem::path& dir, bool made,
                    const std::vector<BaseFile>& files) {
  // Removal errors are dropped, because the caller is already reporting the write that failed.
  std::error_code ignored;
  if (made) {
    std::filesystem::remove_all(dir, ignored);
    return;
  }
  // The folder was there before, so only the files of the list are removed. Those the failed write
  // never reached are simply not found.
  for (const BaseFile& file : files) {
    const std::filesystem::path path = dir / platform::native_path(file.name);
    std::filesystem::remove(path, ignored);
    // remove takes a directory only when it is empty, so a folder such as HELP goes with the last
    // of its files.
    if (path.parent_path() != dir) std::filesystem::remove(path.parent_path(), ignored);
  }
}

}  // namespace

Result<Bytes> read_user_file(const std::filesystem::path& path) {
  // Asked first so that a missing file gets kNotFound and a message with its path; later failures
  // pass on the error they came with.
  if (!platform::file_info(path)) {
    return fail(fmt::format("нет файла {}", platform::path_text(path)), ErrorKind::kNotFound);
  }
  auto file = platform::RandomAccessFile::open_read_following(path);
  if (!file) return fail(file.error());
  auto size = file->size();
  if (!size) return fail(size.error());
  Bytes bytes(static_cast<std::size_t>(*size), Byte{0});
  auto read = file->read_at(0, bytes);
  if (!read) return fail(read.error());
  // Cut to what was really read, in case the file grew shorter after its size was taken.
  bytes.resize(*read);
  return bytes;
}

BaseFileSource folder_file_source(const std::filesystem::path& folder) {
  // The folder is captured by value, because the returned function outlives the reference passed
  // in.
  return [folder](std::string_view relative) -> Result<Bytes> {
    return read_user_file(platform::find_path(folder, relative));
  };
}

DescriptionResult<MadeBase> build_base(const BaseDescription& description,
                                       const BaseFileSource& source) {
  MadeBase base;
  Bytes rights = rights_bytes(description);
  auto users = check_rights(description, rights);
  if (!users) return std::unexpected(users.error());
  base.users = *users;
  // A warning needs some line to stand at: the first line of the rights, or 0 when there are none.
  if (base.users == 0) {
    base.warnings.push_back(
        {description.rights_line_numbers.empty() ? 0 : description.rights_line_numbers.front(),
         "в правах ни одного пользователя: сервер никому не ответит"});
  }
  const AccountTree chart = build_chart(description.chart);
  // The root is a node of the tree but not counted as an account.
  base.accounts = count_accounts(chart) - 1;
  warn_root(description.chart, base.warnings);
  Bytes chart_bytes;
  write_account_tree(chart, chart_bytes);
  base.kinds = count_kinds(description.kinds);
  // The rights are moved away here, so their check has to come before this.
  base.files.push_back({std::string(kRightsFileName), std::move(rights)});
  base.files.push_back({std::string(kAccountFileName), std::move(chart_bytes)});
  base.files.push_back({std::string(kCasFileName), cas_tree_bytes(cas_node(description.kinds))});
  if (auto named = add_named_files(description, source, base); !named) {
    return std::unexpected(named.error());
  }
  // Tries exactly the bytes that make_base will write, so anything added to base.files after this
  // would go out unchecked.
  if (auto loaded = load_as_the_server(description, chart, base); !loaded) {
    return std::unexpected(loaded.error());
  }
  std::stable_sort(
      base.warnings.begin(), base.warnings.end(),
      [](const DescriptionError& a, const DescriptionError& b) { return a.line < b.line; });
  return base;
}

DescriptionResult<MadeBase> make_base(std::string_view text, const BaseFileSource& source,
                                      const std::filesystem::path& dir) {
  auto description = parse_description(text);
  if (!description) return std::unexpected(description.error());
  // An unfit folder is refused before the longer work of building starts.
  if (auto target = check_target(dir); !target) return std::unexpected(target.error());
  auto base = build_base(*description, source);
  if (!base) return std::unexpected(base.error());
  // Looked at again: the checks took a while.
  if (auto target = check_target(dir); !target) return std::unexpected(target.error());
  // Has to be asked before create_directories, after which the folder exists in either case.
  // remove_written uses the answer to choose between removing the whole folder and only the files.
  const bool made = !platform::entry_exists(dir);
  if (auto created = platform::create_directories(dir); !created) {
    return mistake(0, created.error().message);
  }
  if (auto written = write_files(dir, base->files); !written) {
    remove_written(dir, made, base->files);
    return mistake(0, fmt::format("{}; база не записана", written.error().message));
  }
  return base;
}

}  // namespace qor
