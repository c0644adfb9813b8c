// The engine's loaders of the knowledge base and the folders of the primary documents. The
// rights file and the kinds are read here, the chart through the reader the dispatcher shares
// (core/dispatcher/base_file_reader.hpp), so that every one of them finds, reads and refuses its
// file the same way; the parsers own the formats. Nothing here logs but the folders' failures.
#pragma once

#include <filesystem>
#include <memory>

#include "server/heartbeat.hpp"
#include "server/server_log.hpp"
#include "shared/base/rights.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/error.hpp"

namespace qor {

// Each loader takes the full path of its file. A file whose metadata cannot be read gives
// kNotFound "Нет файла <path>"; a read error comes as it is; then the parser's result.
Result<RightsTable> load_rights_file(const std::filesystem::path& path, int working_month);
Result<CasTree> load_cas_rules(const std::filesystem::path& path);

// The knowledge base as the loaders give it, before the dispatcher is built from it.
struct LoadedKnowledge {
  RightsTable users;
  std::shared_ptr<CasTree> cas_tree;
  KnowledgeCounts counts;
};

// The three files of the knowledge base in their order; the first failure.
Result<LoadedKnowledge> load_knowledge(const std::filesystem::path& data_dir, int working_month);

// TXA and its twelve month folders in the data directory; each folder that cannot be made costs
// one log line and nothing else.
void create_document_dirs(const std::filesystem::path& data_dir, const ServerLog& log);

}  // namespace qor
