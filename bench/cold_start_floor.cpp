// The cold start's floor as a fresh process, as the server runs: cold_start_floor <data> <year>.
// Its allocator is set as the server's is (allocator_options.cpp beside it).
#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "plain_read.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: cold_start_floor <data> <year>\n");
    return 2;
  }
  const std::size_t keys =
      bench::floor_keys_by_place(argv[1], static_cast<std::int32_t>(std::atoi(argv[2])));
  fmt::print("{}\n", keys);
  return 0;
}
