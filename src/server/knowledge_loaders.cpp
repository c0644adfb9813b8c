// Loaders of the knowledge base and the folders of the primary documents. The loaders only find
// and read their file (the chart of accounts through the loader the dispatcher shares) and hand
// the bytes to the parsers, which own the formats; they log nothing.
#include "core/dispatcher/knowledge_loaders.hpp"

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "server/engine.hpp"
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

void create_document_dirs(const std::filesystem::path& data_dir, const ServerLog& log) {
  const std::filesystem::path root = data_dir / std::string(kDocumentDir);
  create_document_dir(root, log);
  for (std::string_view tag : kMonthFolderTags) create_document_dir(root / std::string(tag), log);
}

}  // namespace qor
