// Which entries of the data directory a program that a client sends (the texts of C, G and E)
// may touch: only the ordinary files of the data directory and its folders. Never a file or
// folder the server itself reads or writes (the rows of kServerOwnNames in file_names.hpp: the
// base's files, the state, the stores, the lock, status, registry, archive pause, image, cache,
// help texts, logs, document folders and their temporaries), never a form or library, never the
// box when it lies inside. Names are compared ignoring ASCII letter case, as the base's own names
// are looked up; a name in a form that Windows would read as another entry (a short name with
// "~", a stream after ":", trailing dots or blanks) is refused outright, and so is one Windows
// opens as a device (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9, LPT1-9, COM and LPT with ¹ ² ³,
// with any extension, in any folder) on every system, since a base moves between them. The names
// are those the folders hold (platform::beneath_* hands them over).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

struct ClientFileRules {
  // The box's folders below the data directory; empty when the box is the data directory or
  // holds it (then nothing may be touched); none when the box lies elsewhere.
  std::optional<std::vector<std::string>> box;
};

ClientFileRules client_file_rules(const std::filesystem::path& data_dir,
                                  const std::optional<std::filesystem::path>& box_dir);

// A file name of a client's program cut at "\" and "/", with "." dropped and ".." taking back
// the folder before it (no parts: the data directory itself); none when the name is empty,
// absolute, names a drive, or climbs out.
std::optional<std::vector<std::string>> client_name_parts(std::string_view name);

// True when the entry these names lead to, from the data directory, may be touched.
bool client_may_touch(const ClientFileRules& rules, std::span<const std::string> parts);

}  // namespace qor
