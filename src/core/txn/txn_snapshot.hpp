// The snapshot of a piece of a data file that a change rewrites in place (the W record of
// txn_registry.hpp); the whole and the length snapshots are declared with the folder
// (txn_folder.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "shared/error.hpp"

namespace qor {

// How a file's piece was saved.
enum class PieceSaved {
  kPiece,  // its bytes, registered and kept beside the registry
  kWhole,  // the file is saved whole (it was already, or it had an L record and was copied now)
};

// Before the writer rewrites `length` bytes at `offset` of the data file `relative` in place:
// the bytes there are kept (streamed, hashed) under a temporary name, registered, then put in
// place, and the piece is listed in FILES. A file saved whole already needs nothing; one saved by
// its length is copied whole up to that length (snapshot_files), since a piece written inside
// the last bytes the L record hashes would keep its undo from being checked. A file shorter than
// the piece's end is an error and nothing is registered.
Result<PieceSaved> snapshot_file_piece(const std::filesystem::path& txn_dir,
                                       const std::filesystem::path& data_dir,
                                       std::string_view relative, std::uint64_t offset,
                                       std::uint64_t length);

}  // namespace qor
