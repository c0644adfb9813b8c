#include "shared/forms/form_sources.hpp"

#include "platform/fs.hpp"
#include "shared/encoding.hpp"

namespace qor {

namespace {

constexpr std::string_view kEncipheredMark = "EN..";
constexpr std::string_view kNoDecryption = "Форма зашифрована (ENIGMA): расшифровка недоступна.";

bool is_enciphered(BytesView bytes) {
  const std::size_t lf = bytes.find(Byte{'\n'});
  return lf != BytesView::npos && as_chars(bytes.substr(lf + 1)).starts_with(kEncipheredMark);
}

}  // namespace

Result<std::filesystem::path> write_temp_rpt(const std::filesystem::path& dir,
                                             const std::optional<std::vector<Bytes>>& lines) {
  Bytes content;
  if (lines) {
    for (const Bytes& line : *lines) {
      content += line;
      content += Byte{'\r'};
      content += Byte{'\n'};
    }
  }
  std::filesystem::path path = dir / std::string(kTempRptName);
  if (auto written = platform::write_file(path, BytesView(content)); !written) {
    return std::unexpected(written.error());
  }
  return path;
}

Result<std::vector<std::string>> read_form_source(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  // Missing step: hand enciphered files to the FormDecryptHook once the dispatcher installs it
  // (form files).
  if (is_enciphered(*bytes)) return fail(std::string(kNoDecryption), ErrorKind::kInvalidData);
  return cp866_to_lines(*bytes);
}

}  // namespace qor
