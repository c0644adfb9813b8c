/*
 * Loads the rights, the chart of accounts and the kinds into one LoadedKnowledge, and makes the
 * document folders. Loading passes the first error up to the caller, while folder trouble is only
 * logged and the work goes on.
 */
#include "server/engine_loaders.hpp"

#include <fmt/format.h>

#include "core/dispatcher/base_file_reader.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "shared/base/file_names.hpp"
#include "shared/text/month_names.hpp"

namespace qor {
namespace {

void create_document_dir(const std::filesystem::path& folder, const ServerLog& log) {
  if (auto made = platform::create_directories(folder); !made) {
    log_line(log, fmt::format("Не удалось создать каталог первичных документов {}: {}",
                              platform::path_text(folder), made.error().message));
  }
}

}  // namespace

Result<RightsTable> load_rights_file(const std::filesystem::path& path, int working_month) {
  auto bytes = read_base_file(path);
  if (!bytes) return fail(bytes.error());
  return parse_rights(*bytes, working_month);
}

Result<CasTree> load_cas_rules(const std::filesystem::path& path) {
  auto bytes = read_base_file(path);
  if (!bytes) return fail(bytes.error());
  return read_cas_tree(*bytes);
}

Result<LoadedKnowledge> load_knowledge(const std::filesystem::path& data_dir, int working_month) {
  LoadedKnowledge k;
  // Each file is read only after the one before it succeeded, so an error returns at once and no
  // partly filled result gets out.
  auto users = load_rights_file(base_file_path(data_dir, kRightsFileName), working_month);
  if (!users) return fail(users.error());
  auto accounts = load_account_file(base_file_path(data_dir, kAccountFileName));
  if (!accounts) return fail(accounts.error());
  auto cas = load_cas_rules(base_file_path(data_dir, kCasFileName));
  if (!cas) return fail(cas.error());
  // The counts are taken before the moves below, which leave the local tables without dependable
  // contents. The chart itself is not kept: only its number of accounts goes into the result.
  k.counts.users = users->size();
  k.counts.accounts = count_accounts(*accounts);
  k.counts.cas_records = cas->node_count();
  k.users = std::move(*users);
  k.cas_tree = std::make_shared<CasTree>(std::move(*cas));
  return k;
}

void create_document_dirs(const std::filesystem::path& data_dir, const ServerLog& log) {
  const std::filesystem::path root = data_dir / std::string(kDocumentDir);
  // A failure here does not skip the months: each is still tried and logs its own failure.
  create_document_dir(root, log);
  for (std::string_view tag : kMonthFolderTags) create_document_dir(root / std::string(tag), log);
}

}  // namespace qor
