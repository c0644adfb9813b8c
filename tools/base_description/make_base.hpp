// qor-make-base's making of a base: the description read (description.hpp), the files of the base
// built in memory by the production writers (the chart through AccountTree, the rights as their
// own text, CAS.RUL by the base builder's record writer, the named files copied or re-coded),
// then loaded in a folder of its own as the server loads a base (the rights, the chart and the
// kinds read back, the library and every posting line compiled), and only then written into the
// data directory, which must be absent or empty. A mistake is refused with its line and nothing
// is written; what is legal but likely wrong (an account no posting line can find, a root the
// standard reports do not see) comes back as warnings, the base written.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base_description/description.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"

namespace qor {

// The bytes of a file the description names, by its path below the folder of the files
// ("OSTATKI.RPT", "HELP/HELP.HLP"). kNotFound when there is none.
using BaseFileSource = std::function<Result<Bytes>(std::string_view relative)>;

// A file the user names to the tool, read where a link leads.
Result<Bytes> read_user_file(const std::filesystem::path& path);

// The files below a folder, their names matched ignoring ASCII letter case, a link followed (the
// folder is the user's own).
BaseFileSource folder_file_source(const std::filesystem::path& folder);

// One file of the base: its path in the data directory ("HELP/HELP.HLP") and its bytes.
struct BaseFile {
  std::string name;
  Bytes bytes;
};

struct MadeBase {
  std::vector<BaseFile> files;
  std::size_t users = 0;
  std::size_t accounts = 0;  // the root left out
  std::size_t kinds = 0;     // groups whose children are all posting lines
  std::vector<DescriptionError> warnings;
};

// The files of the base the description gives, checked as the server would load them.
DescriptionResult<MadeBase> build_base(const BaseDescription& description,
                                       const BaseFileSource& source);

// Reads the description, builds its base and writes it into `dir` (made when absent; an empty
// folder is used as it is; anything else is refused).
DescriptionResult<MadeBase> make_base(std::string_view description, const BaseFileSource& source,
                                      const std::filesystem::path& dir);

}  // namespace qor
