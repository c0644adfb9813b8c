// A folder read a few entries at a time, held open between the reads, so that a walk over a huge
// folder can stop after a bounded number of entries and go on from there later without listing
// the folder again. Entries come in the order the system keeps them, "." and ".." left out; an
// entry there from the open to the end is given exactly once, one made or removed meanwhile may
// or may not be. A sub-folder is opened through its parent's handle without following a link,
// so a name swapped for a link between the two reads leads nowhere.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/box_folder.hpp"
#include "platform/fs.hpp"
#include "shared/error.hpp"

namespace qor::platform {

// What tells that a folder's entries changed: its identity, its last write and its last change
// of metadata (which no client can set back). Two equal stamps taken a second or more after the
// folder's last change saw the same entries.
struct FolderStamp {
  FileId id;
  UtcTime modified;
  UtcTime changed;

  bool operator==(const FolderStamp&) const = default;
};

class DirReader {
 public:
  DirReader();
  ~DirReader();
  DirReader(DirReader&&) noexcept;
  DirReader& operator=(DirReader&&) noexcept;

  static Result<DirReader> open(const Path& folder);
  // The folder a BoxFolder holds, read through what it holds: never another one put under its
  // names meanwhile.
  static Result<DirReader> open(const BoxFolder& folder);
  // The sub-folder `name` of this folder (its path is `path`, for messages).
  Result<DirReader> open_child(std::string_view name, const Path& path) const;
  // Appends up to `most` entries to `out`; false once the folder has nothing more to give.
  Result<bool> read(std::size_t most, std::vector<DirEntry>& out);
  // The stamp of the folder held open; none where the system does not tell it of an open folder
  // (Windows, whose watch tells any change there anyway).
  std::optional<FolderStamp> stamp() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qor::platform
