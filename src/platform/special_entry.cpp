// The refusal of platform/special_entry.hpp, the same on every system.
#include "platform/special_entry.hpp"

#include <fmt/format.h>

#include "platform/path_text.hpp"

namespace qor::platform {
namespace {

// Builds the error for a path held by something other than a regular file: the kind becomes a
// phrase, joined to the caller's words and the path.
std::string_view entry_text(SpecialEntry entry) {
  switch (entry) {
    case SpecialEntry::kLink:
      return "символическая ссылка";
    case SpecialEntry::kFolder:
      return "каталог";
    case SpecialEntry::kPipe:
      return "именованный канал";
    case SpecialEntry::kDevice:
      return "устройство";
    case SpecialEntry::kSocket:
      return "сокет";
    // Leaves the switch for the general text, which a value outside the enumeration also gets.
    case SpecialEntry::kOther:
      break;
  }
  return "не обычный файл";
}

}  // namespace

std::unexpected<Error> refuse_special_entry(std::string_view what,
                                            const std::filesystem::path& path, SpecialEntry entry) {
  // Each kind gives kIo, so only the text tells a link from a pipe.
  return fail(fmt::format("{} {}: на его месте {}", what, path_text(path), entry_text(entry)),
              ErrorKind::kIo);
}

}  // namespace qor::platform
