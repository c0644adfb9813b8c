// qor-make-base --describe: the description of an existing base, read by the server's own readers
// (the rights file, the chart, the kinds, the forms, libraries and help texts the data directory
// holds, freeacnt). Its first lines say what of a base a description never carries, so that a
// base made again from it is not taken for a copy; what this base holds beside it is listed
// apart. The description is read back before it is given: a base whose description would not
// read (a sub-account without a code, a file name of another system) is refused with the
// reason. Nothing is written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.hpp"

namespace qor {

struct DescribedBase {
  std::string text;                   // the head, then the description
  std::vector<std::string> left_out;  // what of this base the description does not carry
};

// The comment lines every description of a base begins with.
std::string_view description_head();

Result<DescribedBase> describe_base(const std::filesystem::path& dir);

}  // namespace qor
