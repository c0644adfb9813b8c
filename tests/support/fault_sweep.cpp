#include "support/fault_sweep.hpp"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "shared/base/file_names.hpp"
#include "shared/stores/compact.hpp"
#include "shared/stores/extrd_runtime.hpp"
#include "support/server_process.hpp"

namespace qor::testing {

std::vector<std::string> fault_environment(const FaultPlan& plan) {
  std::vector<std::string> env = {"QOR_FAULT_IGNORE=_STATUS_,QorServer"};
  // A sweep starts the server hundreds of times; the leak check at each exit would cost more
  // than the sweep itself, and the other end-to-end tests keep it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                (asan != nullptr && *asan != '\0' ? ":" : "") + "detect_leaks=0");
  if (plan.at != 0) env.push_back("QOR_FAULT_AT=" + std::to_string(plan.at));
  if (!plan.action.empty()) env.push_back("QOR_FAULT_ACTION=" + plan.action);
  if (plan.kill_at != 0) env.push_back("QOR_FAULT_KILL_AT=" + std::to_string(plan.kill_at));
  if (!plan.arm.empty()) env.push_back("QOR_FAULT_ARM=" + plan.arm.string());
  if (!plan.trace.empty()) env.push_back("QOR_FAULT_TRACE=" + plan.trace.string());
  if (!plan.held.empty()) env.push_back("QOR_FAULT_HELD=" + plan.held.string());
  return env;
}

std::vector<std::string> read_trace(const std::filesystem::path& trace) {
  std::vector<std::string> lines;
  std::istringstream in(read_text(trace));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

FileTree read_tree(const std::filesystem::path& dir, const std::vector<std::string>& skipped) {
  FileTree tree;
  std::error_code ec;
  auto it = std::filesystem::recursive_directory_iterator(dir, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    bool skip = false;
    for (const std::string& prefix : skipped) skip = skip || name.starts_with(prefix);
    // A skipped folder is the server's own and may go while it is read (a serving server prunes
    // its folder of transaction copies): an entry gone under the walk would end it early.
    if (skip && it->is_directory()) it.disable_recursion_pending();
    if (skip || !it->is_regular_file()) continue;
    tree[it->path().lexically_relative(dir).generic_string()] = read_text(it->path());
  }
  // A walk cut short is no tree to compare: it names its error instead of passing as smaller.
  if (ec) tree["?unread: " + ec.message()] = "";
  return tree;
}

std::string tree_difference(const FileTree& a, const FileTree& b) {
  std::string names;
  for (const auto& [name, content] : a) {
    const auto other = b.find(name);
    if (other == b.end()) {
      names += " -" + name;
    } else if (other->second != content) {
      names += " ~" + name;
    }
  }
  for (const auto& [name, content] : b) {
    if (!a.contains(name)) names += " +" + name;
  }
  return names.empty() ? " (none)" : names;
}

FileTree compared_base(const std::filesystem::path& data) {
  static const std::vector<std::string> not_base = {"_STATUS_", "QorServer", "_SRVNEW_", "_TXNREG_",
                                                    std::string(kExtrdCompactTempFile)};
  FileTree tree = read_tree(data, not_base);
  std::erase_if(tree, [](const auto& file) {
    return file.first.ends_with(".TMP") ||
           file.first.starts_with(std::string(kTxnCopiesDirName) + "/") ||
           file.first.starts_with(std::string(kRequestProgramDir) + "/");
  });
  if (auto extrd = tree.find(std::string(kExtrdDataFile)); extrd != tree.end()) {
    std::vector<std::string> records;
    for (std::size_t at = 0; at < extrd->second.size(); at += kExtrdRecordBytes) {
      std::string record = extrd->second.substr(at, kExtrdRecordBytes);
      if (!record.substr(1).starts_with("--UKEY-- ")) records.push_back(std::move(record));
    }
    std::ranges::sort(records);
    extrd->second.clear();
    for (const std::string& record : records) extrd->second += record;
  }
  return tree;
}

}  // namespace qor::testing
