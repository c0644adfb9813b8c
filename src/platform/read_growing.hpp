// Internal to the platform layer: the read of a whole file straight into the bytes handed back,
// for the whole-file readers of both systems. Month files run to tens of megabytes: a bounce
// buffer would copy every byte twice, and resize_and_overwrite spares the zero fill. The room
// starts one byte past the size the caller knows, so one read more tells a file that grew since.
#pragma once

#include <cstddef>

#include "shared/bytes.hpp"

namespace qor::platform {

// Fills `data` by calls of `read_at(offset, to, size, got)`, each reading what it can of `size`
// bytes at `offset` into `to` (repeating partial reads up to the end of the file), setting `got`
// and giving the system's error code (0 for none). The room starts at `room` bytes and doubles
// while a read fills it, never past `most`; the read ends at the end of the file, at `most` bytes
// or at the first error, which it gives. `data` then holds the bytes read.
template <class ReadAt>
auto read_growing(Bytes& data, std::size_t room, std::size_t most, ReadAt read_at) {
  std::size_t filled = 0;
  decltype(read_at(std::size_t{}, static_cast<Byte*>(nullptr), std::size_t{}, filled)) error{};
  for (;;) {
    data.resize_and_overwrite(room, [&](Byte* buf, std::size_t size) {
      std::size_t got = 0;
      error = read_at(filled, buf + filled, size - filled, got);
      filled += got;
      return filled;
    });
    if (error != 0 || filled < room || filled >= most) return error;
    room = room > most / 2 ? most : room * 2;
  }
}

}  // namespace qor::platform
