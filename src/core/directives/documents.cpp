/*
 * Turns an operation key into a document path and copies that document's text into a directive
 * answer. The key's first letter picks the month folder, and the whole key must also pass the
 * shape check before a path is built. Reading goes through both steps and turns a failure of
 * either into answer text, so only a failed read of an existing file comes back as an error.
 */
#include "core/directives/documents.hpp"

#include <fmt/format.h>

#include <string>

#include "platform/fs.hpp"
#include "shared/base/file_names.hpp"
#include "shared/base/journal_modifier.hpp"
#include "shared/encoding.hpp"
#include "shared/text/month_names.hpp"
#include "shared/text/operation_text.hpp"

namespace qor {

std::optional<std::string_view> document_month_tag(std::string_view month_letter) {
  if (month_letter.size() != 1 || month_letter[0] < 'A' || month_letter[0] > 'L') {
    return std::nullopt;
  }
  return month_folder_tag(static_cast<std::uint64_t>(key_month(month_letter[0])));
}

std::optional<std::filesystem::path> document_file(const std::filesystem::path& data_dir,
                                                   std::string_view key,
                                                   std::string_view extension) {
  // For an empty key substr(0, 1) gives an empty view, which has no month tag.
  const auto tag = document_month_tag(key.substr(0, 1));
  if (!tag || !is_operation_key_shape(key)) return std::nullopt;
  return platform::find_path(data_dir,
                             fmt::format("{}\\{}\\{}.{}", kDocumentDir, *tag, key, extension));
}

Status read_document_text(const std::filesystem::path& data_dir, DirectiveAnswer& answer,
                          std::string_view key, bool report_missing) {
  const std::string missing = fmt::format("E-71: нет файла {}.TXA", key);
  const auto tag = key.empty() ? std::nullopt : document_month_tag(key.substr(0, 1));
  if (!tag) {
    answer_append(answer, missing);
    return {};
  }
  const std::optional<std::filesystem::path> path =
      document_file(data_dir, key, kDocumentTextExtension);
  // A key with a good month letter but a wrong shape has no path and is answered like an absent
  // file.
  if (!path || !platform::is_regular_file(*path)) {
    answer_append(answer, report_missing ? missing : fmt::format("{} ", key));
    return {};
  }
  auto bytes = platform::read_file(*path);
  if (!bytes) return fail(bytes.error());
  for (const std::string& line : cp866_to_lines(*bytes)) answer_finish_line(answer, line);
  return {};
}

}  // namespace qor
